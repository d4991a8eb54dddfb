#!/usr/bin/env bash
# Installs the Windows cross tool chain from Debian and cross-builds every
# Windows dependency from Debian's source packages (no prebuilt binaries).
#
#   scripts/windows-deps.sh [DEP...]     default: all, in dependency order
#   scripts/windows-deps.sh --check      exit 0 when every dependency is built
#                                        and current, else name the others
#
# Each dependency is installed into its own folder of the cache
# (BRUSHWICK_WIN_CACHE, default ${XDG_CACHE_HOME:-~/.cache}/brushwick-win), outside
# the checkout so that every clone on the machine shares it. A folder's .stamp
# holds the source version, the options and the compiler; a dependency whose
# stamp matches is skipped, so a second run costs nothing. BRUSHWICK_WIN_JOBS
# sets the parallel jobs (default: all cores).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cache="${BRUSHWICK_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/brushwick-win}"
jobs="${BRUSHWICK_WIN_JOBS:-$(nproc)}"
triple=x86_64-w64-mingw32
toolchain="$here/cmake/mingw-w64.cmake"
srcroot="$cache/src"

APT_PACKAGES=(
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev
  cmake ninja-build pkg-config make nasm tcl dpkg-dev
  qt6-base-dev qt6-base-dev-tools qt6-l10n-tools
  wine wine64 nsis xvfb xauth fonts-wqy-microhei
)
ALL_DEPS=(onnxruntime qtbase jpeg png expat sqlite exiv2 qtimageformats qttranslations ffmpeg opencv)

log() { printf '[windows-deps] %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }

install_apt() {
  local missing=() p
  for p in "${APT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return
  [ "$(id -u)" -eq 0 ] || die "missing packages: ${missing[*]} (run as root to install them)"
  log "installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Source lines for the archives and suites the machine already installs from.
enable_deb_src() {
  [ -n "$(source_version zlib 2>/dev/null)" ] && return
  [ "$(id -u)" -eq 0 ] || die "no deb-src lines in /etc/apt (run as root to add them)"
  local deb822=/etc/apt/sources.list.d/debian.sources
  if [ -f "$deb822" ]; then
    sed 's/^Types:.*/Types: deb-src/' "$deb822" > /etc/apt/sources.list.d/brushwick-src.sources
  elif [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list > /etc/apt/sources.list.d/brushwick-src.list
  else
    die "cannot find the machine's Debian archive in /etc/apt"
  fi
  log "enabled source packages for the machine's archive"
  apt-get update -qq
}

# The newest source version Debian lists for a package.
source_version() {
  apt-cache showsrc "$1" | awk '/^Version:/ { print $2 }' | sort -u | sort -rV | head -n1
}

# Unpacks a source package into $srcroot/NAME and prints the folder. Some
# security-suite .dsc files cannot be fetched: then the next listed version
# of the same upstream is taken, and failing that the bare upstream tarball.
fetch_source() {
  local pkg="$1" name="$2" dir="$srcroot/$2" dl="$srcroot/$2.download" v
  # A build cut off (a stopped session) resumes in the same tree.
  if [ -f "$dir/.fetched" ] && [ "$(cat "$dir/.fetched")" = "$pkg $(source_version "$pkg")" ]; then
    echo "$dir"
    return
  fi
  rm -rf "$dir" "$dl" "$srcroot/$name.build"
  mkdir -p "$dl"
  for v in $(apt-cache showsrc "$pkg" | awk '/^Version:/ { print $2 }' | sort -u | sort -rV); do
    if (cd "$dl" && apt-get source --download-only -qq "$pkg=$v" >/dev/null 2>&1); then
      dpkg-source --no-check -x "$dl"/*.dsc "$dir" >/dev/null 2>&1 || die "cannot unpack $pkg $v"
      rm -rf "$dl"
      echo "$pkg $(source_version "$pkg")" > "$dir/.fetched"
      echo "$dir"
      return
    fi
    rm -f "$dl"/*.dsc "$dl"/*.debian.tar.*
  done
  local orig
  orig="$(ls "$dl"/*.orig.tar.* 2>/dev/null | grep -v -- '-[a-z]*\.tar' | head -n1 || true)"
  [ -n "$orig" ] || die "cannot fetch the source of $pkg"
  log "$pkg: only the upstream tarball could be fetched ($(basename "$orig"))"
  mkdir -p "$dir"
  tar -xf "$orig" -C "$dir" --strip-components=1
  rm -rf "$dl"
  echo "$pkg $(source_version "$pkg")" > "$dir/.fetched"
  echo "$dir"
}

compiler_id() { "$triple-g++-posix" --version | head -n1; }

# with_stamp NAME WANT FUNCTION: runs FUNCTION PREFIX unless the stamp in
# $cache/NAME already holds WANT; writes the stamp after a success.
with_stamp() {
  local name="$1" want="$2" fn="$3" prefix="$cache/$1"
  if [ -n "${CHECK_ONLY:-}" ]; then
    [ -f "$prefix/.stamp" ] && [ "$(cat "$prefix/.stamp")" = "$want" ] || MISSING+=("$name")
    return 0
  fi
  mkdir -p "$cache"
  exec {lock}>"$cache/.$name.lock"
  flock "$lock"
  if [ -f "$prefix/.stamp" ] && [ "$(cat "$prefix/.stamp")" = "$want" ]; then
    log "$name: up to date"
  else
    local started=$SECONDS
    log "$name: building $(head -n1 <<<"$want")"
    rm -rf "$prefix"
    "$fn" "$prefix"
    printf '%s\n' "$want" > "$prefix/.stamp"
    log "$name: done in $((SECONDS - started)) s"
  fi
  flock -u "$lock"
}

# build_dep NAME PACKAGE OPTIONS FUNCTION: FUNCTION SRC PREFIX builds Debian's
# source package PACKAGE; the stamp holds its version, the options and the compiler.
build_dep() {
  local name="$1" pkg="$2" opts="$3"
  BUILD_FN="$4" BUILD_PKG="$pkg" BUILD_NAME="$name" with_stamp "$name" \
    "$(printf '%s %s\noptions: %s\ncompiler: %s' "$pkg" "$(source_version "$pkg")" "$opts" "$(compiler_id)")" \
    from_source
  add_missing_licences "$name" "$pkg"
}
from_source() {
  local src
  src="$(fetch_source "$BUILD_PKG" "$BUILD_NAME")"
  "$BUILD_FN" "$src" "$1"
  keep_licences "$src" "$1"
  rm -rf "$src" "$srcroot/$BUILD_NAME.build"
}

# The licence texts travel with the binaries into the packages: Debian's
# copyright file of the source package and the upstream texts.
keep_licences() {
  local src="$1" dest="$2/share/licenses"
  mkdir -p "$dest"
  [ -f "$src/debian/copyright" ] && cp "$src/debian/copyright" "$dest/copyright"
  find "$src" -maxdepth 2 -type f \( -iname 'LICENSE*' -o -iname 'LICENCE*' -o -iname 'COPYING*' \
    -o -iname 'NOTICE*' \) -not -path '*/debian/*' -exec cp {} "$dest/" \;
  if [ -d "$src/LICENSES" ]; then cp "$src/LICENSES/"* "$dest/"; fi
}

# A dependency built before its licences were kept gets them afterwards.
add_missing_licences() {
  local name="$1" pkg="$2" src
  [ -z "${CHECK_ONLY:-}" ] && [ -f "$cache/$name/.stamp" ] && [ ! -d "$cache/$name/share/licenses" ] || return 0
  src="$(fetch_source "$pkg" "$name")"
  keep_licences "$src" "$cache/$name"
  rm -rf "$src"
}

# ONNX Runtime's Windows DLLs (DirectML build) from the same checksum-verified
# package as the Linux runtime; scripts/setup.sh holds its version and sum.
ort_package() { sed -n 's/^ORT_NPM_\(VERSION\|SHA1\)=/\1 /p' "$here/scripts/setup.sh" | tr '\n' ' '; }
fetch_onnxruntime() { bash "$here/scripts/setup.sh" --windows "$1"; }

cmake_cross() {
  local src="$1" prefix="$2"; shift 2
  local bld="$srcroot/$(basename "$prefix").build"
  cmake -S "$src" -B "$bld" -G Ninja -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DBRUSHWICK_WIN_DEPS="$cache" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >"$bld.configure.log" 2>&1 \
    || { tail -n 40 "$bld.configure.log" >&2; die "$(basename "$prefix"): configure failed"; }
  cmake --build "$bld" --parallel "$jobs"
  cmake --install "$bld" >/dev/null
}

# Widgets, the Windows platform and style plugins, JPEG and PNG through the
# bundled libraries; what the program does not use is left out.
QT_OPTS=(
  -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
  -DBUILD_SHARED_LIBS=ON -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF
  -DFEATURE_sql=OFF -DFEATURE_network=OFF -DFEATURE_dbus=OFF -DFEATURE_printsupport=OFF
  -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF -DFEATURE_zstd=OFF -DFEATURE_icu=OFF -DFEATURE_vulkan=OFF
  -DFEATURE_system_zlib=OFF -DFEATURE_system_png=OFF -DFEATURE_system_jpeg=OFF
  -DFEATURE_system_pcre2=OFF -DFEATURE_system_freetype=OFF -DFEATURE_system_harfbuzz=OFF
  -DFEATURE_testlib=ON
  # Debian's source has no src/3rdparty/wintab.
  -DFEATURE_tabletevent=OFF
)
build_qtbase() { cmake_cross "$1" "$2" "${QT_OPTS[@]}"; }

JPEG_OPTS=(-DENABLE_SHARED=ON -DENABLE_STATIC=OFF -DWITH_TURBOJPEG=OFF -DCMAKE_ASM_NASM_COMPILER=nasm)
build_jpeg() { cmake_cross "$1" "$2" "${JPEG_OPTS[@]}"; }

PNG_OPTS=(-DPNG_SHARED=ON -DPNG_STATIC=OFF -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF)
build_png() { cmake_cross "$1" "$2" "${PNG_OPTS[@]}"; }

EXPAT_OPTS=(-DEXPAT_SHARED_LIBS=ON -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF
  -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF)
build_expat() {
  # Debian's security fixes test XML_DTD == 1, as its autotools build defines it.
  sed -i 's/^#cmakedefine XML_DTD$/#cmakedefine XML_DTD 1/' "$1/expat/expat_config.h.cmake"
  cmake_cross "$1/expat" "$2" "${EXPAT_OPTS[@]}"
}

# The amalgamation is generated by the machine's own compiler (its generators
# must run here) and then compiled into a DLL for Windows.
SQLITE_OPTS=(-O2 -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_ENABLE_FTS5 -DSQLITE_ENABLE_RTREE)
build_sqlite() {
  local bld="$srcroot/sqlite.build"
  mkdir -p "$bld" "$2/bin" "$2/lib" "$2/include"
  (cd "$bld" && "$1/configure" --disable-tcl >configure.log 2>&1 && make sqlite3.c >make.log 2>&1) \
    || { tail -n 30 "$bld/make.log" "$bld/configure.log" >&2 2>/dev/null; die "sqlite: amalgamation failed"; }
  "$triple-gcc-posix" "${SQLITE_OPTS[@]}" "-DSQLITE_API=__declspec(dllexport)" -shared "$bld/sqlite3.c" \
    -o "$2/bin/libsqlite3-0.dll" -Wl,--out-implib,"$2/lib/libsqlite3.dll.a" || die "sqlite: build failed"
  cp "$bld/sqlite3.h" "$bld/sqlite3ext.h" "$2/include/"
}

# Exif, IPTC and XMP (expat) from memory; no network, no tools, no translations.
EXIV2_OPTS=(-DBUILD_SHARED_LIBS=ON -DEXIV2_ENABLE_XMP=ON -DEXIV2_ENABLE_PNG=ON -DEXIV2_ENABLE_NLS=OFF
  -DEXIV2_ENABLE_WEBREADY=OFF -DEXIV2_ENABLE_CURL=OFF -DEXIV2_ENABLE_VIDEO=OFF -DEXIV2_ENABLE_BMFF=OFF
  -DEXIV2_ENABLE_PRINTUCS2=OFF -DEXIV2_BUILD_SAMPLES=OFF -DEXIV2_BUILD_EXIV2_COMMAND=OFF
  -DEXIV2_BUILD_UNIT_TESTS=OFF -DEXIV2_BUILD_DOC=OFF)
build_exiv2() { cmake_cross "$1" "$2" "${EXIV2_OPTS[@]}"; }

# Only the TIFF plug-in, with the libtiff that the module bundles.
QTIMAGEFORMATS_OPTS=(-DFEATURE_tiff=ON -DFEATURE_system_tiff=OFF -DFEATURE_webp=OFF -DFEATURE_mng=OFF
  -DFEATURE_jasper=OFF -DFEATURE_wbmp=OFF -DFEATURE_tga=OFF -DFEATURE_icns=OFF -DFEATURE_macheif=OFF
  -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF)
build_qtimageformats() { cmake_cross "$1" "$2" "${QTIMAGEFORMATS_OPTS[@]}"; }

# Qt's own texts in the program's languages other than English. They are
# data, the same on every system; Debian's mirror does not always carry their
# source package, so the catalogs come from its architecture-independent
# binary package, checked by apt like every other download.
QT_LANGS=(zh_CN)
qt_translations_version() { apt-cache show qt6-translations-l10n | awk '/^Version:/ { print $2; exit }'; }
fetch_qt_translations() {
  local dl="$srcroot/qttranslations.download" lang
  rm -rf "$dl"
  mkdir -p "$dl" "$1/translations" "$1/share/licenses"
  (cd "$dl" && apt-get download -qq "qt6-translations-l10n=$(qt_translations_version)" >/dev/null 2>&1) \
    || die "cannot fetch qt6-translations-l10n"
  dpkg-deb -x "$dl"/*.deb "$dl/root"
  for lang in "${QT_LANGS[@]}"; do
    cp "$dl/root/usr/share/qt6/translations/qtbase_$lang.qm" "$1/translations/"
  done
  cp "$dl/root/usr/share/doc/qt6-translations-l10n/copyright" "$1/share/licenses/copyright"
  rm -rf "$dl"
}

# Decoders and containers that trail cameras write (H.264, HEVC, MJPEG, MPEG-4
# in MP4/MOV, AVI and AVCHD's MPEG-TS); the MJPEG encoder and the AVI, MOV and
# MP4 muxers only let the tests write clips. LGPL: no --enable-gpl.
FFMPEG_OPTS=(
  --enable-shared --disable-static --disable-programs --disable-doc --disable-debug
  --disable-autodetect --disable-network --enable-w32threads --disable-everything
  --disable-avdevice --disable-avfilter --disable-swresample --disable-postproc
  --enable-protocol=file --enable-demuxer=mov,avi,mpegts
  --enable-decoder=h264,hevc,mjpeg,mpeg4 --enable-parser=h264,hevc,mjpeg,mpeg4video
  --enable-bsf=h264_mp4toannexb,hevc_mp4toannexb,mpeg4_unpack_bframes
  --enable-encoder=mjpeg --enable-muxer=avi,mov,mp4
)
build_ffmpeg() {
  local bld="$srcroot/ffmpeg.build"
  mkdir -p "$bld"
  (cd "$bld" && "$1/configure" --prefix="$2" --enable-cross-compile --target-os=mingw32 --arch=x86_64 \
     --cross-prefix="$triple-" --cc="$triple-gcc-posix" --cxx="$triple-g++-posix" \
     "${FFMPEG_OPTS[@]}" >configure.log 2>&1) || { tail -n 30 "$bld/configure.log" >&2; die "ffmpeg: configure failed"; }
  make -C "$bld" -j"$jobs" >"$bld/make.log" 2>&1 || { tail -n 30 "$bld/make.log" >&2; die "ffmpeg: build failed"; }
  make -C "$bld" install >/dev/null
}

# core, imgproc, imgcodecs (JPEG, PNG) and videoio over our FFmpeg. Debian's
# source has no 3rdparty/, so nothing may be downloaded or built from there.
OPENCV_OPTS=(
  -DBUILD_LIST=core,imgproc,imgcodecs,videoio -DBUILD_SHARED_LIBS=ON
  -DBUILD_TESTS=OFF -DBUILD_PERF_TESTS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_opencv_apps=OFF -DBUILD_DOCS=OFF
  -DBUILD_JAVA=OFF -DBUILD_opencv_python3=OFF -DBUILD_ZLIB=OFF -DBUILD_JPEG=OFF -DBUILD_PNG=OFF
  -DBUILD_TIFF=OFF -DBUILD_WEBP=OFF -DBUILD_OPENJPEG=OFF -DBUILD_JASPER=OFF -DBUILD_OPENEXR=OFF -DBUILD_PROTOBUF=OFF
  -DWITH_JPEG=ON -DWITH_PNG=ON -DWITH_TIFF=OFF -DWITH_WEBP=OFF -DWITH_OPENJPEG=OFF -DWITH_JASPER=OFF
  -DWITH_OPENEXR=OFF -DWITH_FFMPEG=ON -DOPENCV_FFMPEG_SKIP_DOWNLOAD=ON -DWITH_DSHOW=OFF -DWITH_MSMF=OFF
  -DWITH_OBSENSOR=OFF -DWITH_GSTREAMER=OFF -DWITH_IPP=OFF -DWITH_ITT=OFF -DWITH_OPENCL=OFF -DWITH_LAPACK=OFF
  -DWITH_EIGEN=OFF -DWITH_PROTOBUF=OFF -DWITH_ADE=OFF -DWITH_QUIRC=OFF -DWITH_CAROTENE=OFF -DWITH_VTK=OFF
  -DWITH_QT=OFF -DWITH_WIN32UI=OFF -DWITH_DIRECTX=OFF -DWITH_VA=OFF -DWITH_1394=OFF -DWITH_GDAL=OFF
  -DWITH_GDCM=OFF -DWITH_TBB=OFF -DWITH_OPENVINO=OFF -DWITH_CUDA=OFF -DWITH_OPENGL=OFF -DWITH_IMGCODEC_HDR=OFF
  -DWITH_IMGCODEC_SUNRASTER=OFF -DWITH_IMGCODEC_PXM=OFF -DWITH_IMGCODEC_PFM=OFF
  -DCV_TRACE=OFF -DENABLE_PRECOMPILED_HEADERS=OFF -DOPENCV_DOWNLOAD_TRIES_LIST= -DCPU_DISPATCH=SSE4_1\;AVX2
)
build_opencv() {
  PKG_CONFIG_LIBDIR="$cache/ffmpeg/lib/pkgconfig" PKG_CONFIG_PATH="" cmake_cross "$1" "$2" "${OPENCV_OPTS[@]}" \
    -DCMAKE_PROJECT_INCLUDE="$here/cmake/opencv-pkg-config.cmake"
  grep -q 'FFMPEG:.*YES' "$srcroot/opencv.build/CMakeCache.txt" "$srcroot/opencv.build.configure.log" 2>/dev/null \
    || die "opencv: configured without FFmpeg"
}

MISSING=()
main() {
  if [ "${1:-}" = "--check" ]; then
    CHECK_ONLY=1
    shift
  else
    install_apt
    enable_deb_src
    mkdir -p "$srcroot"
  fi
  local deps=("$@")
  [ ${#deps[@]} -gt 0 ] || deps=("${ALL_DEPS[@]}")
  local d
  for d in "${deps[@]}"; do
    case "$d" in
      onnxruntime) with_stamp onnxruntime "onnxruntime-node $(ort_package)" fetch_onnxruntime ;;
      qtbase) build_dep qtbase qt6-base "${QT_OPTS[*]}" build_qtbase ;;
      jpeg) build_dep jpeg libjpeg-turbo "${JPEG_OPTS[*]}" build_jpeg ;;
      png) build_dep png libpng1.6 "${PNG_OPTS[*]}" build_png ;;
      expat) build_dep expat expat "${EXPAT_OPTS[*]}" build_expat ;;
      sqlite) build_dep sqlite sqlite3 "${SQLITE_OPTS[*]}" build_sqlite ;;
      exiv2) build_dep exiv2 exiv2 "${EXIV2_OPTS[*]}" build_exiv2 ;;
      qtimageformats) build_dep qtimageformats qt6-imageformats "${QTIMAGEFORMATS_OPTS[*]}" build_qtimageformats ;;
      qttranslations) with_stamp qttranslations \
        "qt6-translations-l10n $(qt_translations_version) ${QT_LANGS[*]}" fetch_qt_translations ;;
      ffmpeg) build_dep ffmpeg ffmpeg "${FFMPEG_OPTS[*]}" build_ffmpeg ;;
      opencv) build_dep opencv opencv "${OPENCV_OPTS[*]}" build_opencv ;;
      *) die "unknown dependency: $d" ;;
    esac
  done
  if [ -n "${CHECK_ONLY:-}" ]; then
    [ ${#MISSING[@]} -eq 0 ] || { log "not built or out of date in $cache: ${MISSING[*]}"; return 1; }
  fi
  log "dependencies ready in $cache"
}

# Parsed whole before it runs, so the file can change under a running build.
{ main "$@"; exit $?; }
