#!/usr/bin/env bash
# One entry point for developers and CI:
#   ./dev.sh start [PATH...]   set up, build and start the program
#   ./dev.sh test              set up, build and run the whole test suite
#   ./dev.sh build             set up and build only
#   ./dev.sh windows [test]    cross-build for Windows (dependencies cached
#                              outside the checkout), make the zip and the
#                              installer; with "test", run the Wine tests too
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$here/build"

setup_and_build() {
  bash "$here/scripts/setup.sh"
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$build" --parallel "$(nproc)"
}

win_cache="${BRUSHWICK_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/brushwick-win}"
win_build="$here/build-win"

windows_build() {
  bash "$here/scripts/windows-deps.sh"
  if [ ! -f "$win_build/build.ninja" ]; then
    cmake -S "$here" -B "$win_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64.cmake" -DBRUSHWICK_WIN_DEPS="$win_cache" \
      -DBRUSHWICK_ORT_DIR="$win_cache/onnxruntime" >/dev/null
  fi
  cmake --build "$win_build" --parallel "$(nproc)"
  (cd "$win_build" && cpack >/dev/null)
  echo "Portable zip: $(ls "$win_build"/OlvenarBrushwick-*-win64.zip)"
  echo "Installer:    $(ls "$win_build"/OlvenarBrushwick-*-win64.exe)"
}

# Inside one virtual display: a wineserver started outside it makes later
# windows hang. The server is waited for at the end.
windows_test() {
  cd "$win_build"
  WINEPREFIX="$win_build/wineprefix" xvfb-run -a sh -c \
    'ctest --output-on-failure -L wine "$@"; rc=$?; wineserver -w; exit $rc' sh "$@"
}

cmd="${1:-}"
[ $# -gt 0 ] && shift
case "$cmd" in
  start)
    setup_and_build
    exec "$build/bin/brushwick" "$@"
    ;;
  test)
    setup_and_build
    cd "$build"
    exec ctest --output-on-failure --parallel "$(nproc)" "$@"
    ;;
  build)
    setup_and_build
    ;;
  windows)
    windows_build
    if [ "${1:-}" = "test" ]; then
      shift
      windows_test "$@"
    fi
    ;;
  *)
    echo "usage: ./dev.sh start [PATH...] | test | build | windows [test]" >&2
    exit 2
    ;;
esac
