#!/usr/bin/env bash
# Installs every build and run dependency, idempotently, on Debian 12 (as root).
# ONNX Runtime is not packaged for Debian 12: the CPU runtime comes from the
# onnxruntime-node npm package (checksum verified, install script never run),
# the C/C++ API headers from Debian 13's libonnxruntime-dev, unpacked only.
#
#   scripts/setup.sh                   everything the Linux build needs
#   scripts/setup.sh --windows DIR     only ONNX Runtime for the Windows build:
#                                      DIR/lib/{onnxruntime,DirectML}.dll and DIR/include
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
deps="${BRUSHWICK_DEPS_DIR:-$here/build/deps}"
ort="$deps/onnxruntime"

ORT_NPM_VERSION=1.30.0
ORT_NPM_SHA1=8d4c4a75f31088ec846f08cccb62f3272a7bf44a
ORT_DEV_VERSION=1.21.0+dfsg-1

APT_PACKAGES=(
  cmake g++ ninja-build pkg-config git
  qt6-base-dev qt6-image-formats-plugins qt6-translations-l10n
  libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev libopencv-videoio-dev
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev
  libsqlite3-dev libexiv2-dev libjpeg62-turbo-dev
  fonts-wqy-microhei
  xvfb xauth dpkg-dev dbus-daemon
  dosfstools fusefat
  g++-mingw-w64-x86-64
  python3 python3-onnx python3-numpy
)
# The machine's own Node.js may already bring npm; Debian's npm would clash with it.
command -v npm >/dev/null 2>&1 || APT_PACKAGES+=(npm)

log() { printf '[setup] %s\n' "$*" >&2; }

install_apt() {
  local missing=()
  for p in "${APT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return
  fi
  if [ "$(id -u)" -ne 0 ]; then
    log "missing packages: ${missing[*]} (run as root to install them)"
    exit 1
  fi
  log "installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Unpacks members of the checksum-verified npm package into $2 (flat).
unpack_ort_package() {
  local members="$1" dest="$2"
  command -v npm >/dev/null || { log "npm is required to fetch ONNX Runtime"; exit 1; }
  local tmp; tmp="$(mktemp -d)"
  (cd "$tmp" && npm pack --silent "onnxruntime-node@$ORT_NPM_VERSION" >/dev/null)
  local tgz; tgz="$(ls "$tmp"/onnxruntime-node-*.tgz)"
  local sum; sum="$(sha1sum "$tgz" | cut -d' ' -f1)"
  if [ "$sum" != "$ORT_NPM_SHA1" ]; then
    log "checksum mismatch for $tgz: $sum"
    rm -rf "$tmp"; exit 1
  fi
  local m
  mkdir -p "$dest"
  for m in $members; do
    tar -xzf "$tgz" -C "$tmp" "package/$m"
    install -m 0644 "$tmp/package/$m" "$dest/"
  done
  rm -rf "$tmp"
}

fetch_ort_runtime() {
  [ -f "$ort/lib/libonnxruntime.so.1" ] && return
  log "fetching ONNX Runtime $ORT_NPM_VERSION (CPU)"
  unpack_ort_package bin/napi-v6/linux/x64/libonnxruntime.so.1 "$ort/lib"
}

# The Windows runtime with DirectML, and the same headers as the Linux build.
fetch_ort_windows() {
  local dest="$1"
  if [ ! -f "$dest/lib/onnxruntime.dll" ] || [ ! -f "$dest/lib/DirectML.dll" ]; then
    log "fetching ONNX Runtime $ORT_NPM_VERSION (Windows, DirectML)"
    unpack_ort_package "bin/napi-v6/win32/x64/onnxruntime.dll bin/napi-v6/win32/x64/DirectML.dll" "$dest/lib"
  fi
  fetch_ort_headers
  mkdir -p "$dest/include"
  cp "$ort/include/"*.h "$dest/include/"
  cp "$ort/copyright" "$dest/copyright"
}

fetch_ort_headers() {
  [ -f "$ort/include/onnxruntime_cxx_api.h" ] && [ -f "$ort/copyright" ] && return
  log "fetching ONNX Runtime headers ($ORT_DEV_VERSION)"
  local tmp; tmp="$(mktemp -d)"
  local uri
  # The same archive the machine already uses (deb822 sources or the classic list).
  uri="$(sed -n 's/^URIs:[[:space:]]*\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n1)"
  [ -n "$uri" ] || uri="$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' /etc/apt/sources.list 2>/dev/null)"
  if [ -z "$uri" ]; then
    log "cannot find the machine's Debian archive in /etc/apt; cannot fetch the ONNX Runtime headers"
    exit 1
  fi
  mkdir -p "$tmp/etc/parts" "$tmp/etc/prefparts" "$tmp/lists/partial" "$tmp/cache/archives/partial"
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri trixie main" > "$tmp/etc/sources.list"
  : > "$tmp/etc/preferences"
  local opts=(
    -o "Dir::Etc::SourceList=$tmp/etc/sources.list" -o "Dir::Etc::SourceParts=$tmp/etc/parts"
    -o "Dir::Etc::Preferences=$tmp/etc/preferences" -o "Dir::Etc::PreferencesParts=$tmp/etc/prefparts"
    -o "Dir::State::Lists=$tmp/lists" -o "Dir::Cache=$tmp/cache"
    -o APT::Architecture=amd64 -o APT::Architectures=amd64 -o APT::Sandbox::User=root
  )
  apt-get "${opts[@]}" update -qq
  (cd "$tmp" && apt-get "${opts[@]}" download -qq "libonnxruntime-dev=$ORT_DEV_VERSION")
  dpkg -x "$tmp"/libonnxruntime-dev_*.deb "$tmp/x"
  mkdir -p "$ort/include"
  cp "$tmp"/x/usr/include/onnxruntime/*.h "$ort/include/"
  # Debian's record of the runtime's licences, for the packages.
  cp "$tmp"/x/usr/share/doc/libonnxruntime-dev/copyright "$ort/copyright"
  rm -rf "$tmp"
}

if [ "${1:-}" = "--windows" ]; then
  [ -n "${2:-}" ] || { log "usage: setup.sh --windows DIR"; exit 2; }
  command -v npm >/dev/null 2>&1 || { APT_PACKAGES=(npm); install_apt; }
  fetch_ort_windows "$2"
  exit 0
fi
install_apt
fetch_ort_runtime
fetch_ort_headers
