#!/usr/bin/env bash
# One entry point for developers and CI:
#   ./dev.sh start [PATH...]   set up, build and start the program
#   ./dev.sh test              set up, build and run the whole test suite
#   ./dev.sh build             set up and build only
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
  *)
    echo "usage: ./dev.sh start [PATH...] | test | build" >&2
    exit 2
    ;;
esac
