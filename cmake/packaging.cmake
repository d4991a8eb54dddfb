# install() rules and CPack: on Windows a portable zip and a per-user NSIS
# installer (cmake/packaging_windows.cmake), on Linux a .deb
# (cmake/packaging_linux.cmake). `cpack` in the build folder makes them.
set(CPACK_PACKAGE_NAME "OlvenarBrushwick")
set(CPACK_PACKAGE_VENDOR "Olvenar")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Offline trail-camera photo sorter")
set(CPACK_PACKAGE_HOMEPAGE_URL "${BRUSHWICK_OFFICIAL_WEBSITE}")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES TRUE)

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/packaging_windows.cmake)
else()
  include(${CMAKE_CURRENT_LIST_DIR}/packaging_linux.cmake)
endif()
include(CPack)
