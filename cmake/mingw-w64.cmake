# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (posix threads:
# the win32 flavour has no std::thread). Used for the dependencies that
# scripts/windows-deps.sh builds and for the program itself.
#
# BRUSHWICK_WIN_DEPS is the dependency cache; every sub-folder of it that holds
# a build stamp is a prefix to search.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(BRUSHWICK_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${BRUSHWICK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BRUSHWICK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${BRUSHWICK_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${BRUSHWICK_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${BRUSHWICK_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

if(NOT BRUSHWICK_WIN_DEPS)
  if(DEFINED ENV{BRUSHWICK_WIN_CACHE})
    set(BRUSHWICK_WIN_DEPS "$ENV{BRUSHWICK_WIN_CACHE}")
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(BRUSHWICK_WIN_DEPS "$ENV{XDG_CACHE_HOME}/brushwick-win")
  else()
    set(BRUSHWICK_WIN_DEPS "$ENV{HOME}/.cache/brushwick-win")
  endif()
endif()
# try_compile projects read this file again without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BRUSHWICK_WIN_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${BRUSHWICK_MINGW_TRIPLE})
file(GLOB _brushwick_stamps "${BRUSHWICK_WIN_DEPS}/*/.stamp")
foreach(_stamp IN LISTS _brushwick_stamps)
  get_filename_component(_prefix "${_stamp}" DIRECTORY)
  list(APPEND CMAKE_FIND_ROOT_PATH "${_prefix}")
endforeach()

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian ships zlib for MinGW with an import library for a zlib1.dll; link
# the static library instead so that no extra DLL has to travel along.
set(ZLIB_LIBRARY /usr/${BRUSHWICK_MINGW_TRIPLE}/lib/libz.a CACHE FILEPATH "")
set(ZLIB_INCLUDE_DIR /usr/${BRUSHWICK_MINGW_TRIPLE}/include CACHE PATH "")

# Qt's tools (moc, rcc, uic, lrelease) are the machine's own, of the same version.
if(NOT DEFINED QT_HOST_PATH)
  set(QT_HOST_PATH /usr CACHE PATH "")
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "")
endif()
