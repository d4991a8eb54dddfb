# Read into OpenCV's configure by scripts/windows-deps.sh. OpenCV looks for
# pkg-config only when it builds for a Unix, so for Windows it would never find
# our FFmpeg (whose .pc files PKG_CONFIG_LIBDIR points at) and build videoio
# without it.
find_package(PkgConfig QUIET)
