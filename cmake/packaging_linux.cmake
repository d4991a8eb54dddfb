# The .deb: the programs live in a private folder with ONNX Runtime (which
# Debian does not package) and the clip module beside them, where they look
# for both; /usr/bin has links. Installed, the program looks for models in
# /usr/lib/olvenar-brushwick/models, a link to /usr/share/olvenar-brushwick/models
# (or in BRUSHWICK_MODELS_DIR).
set(_private lib/olvenar-brushwick)
install(TARGETS brushwick brushwick-cli RUNTIME DESTINATION ${_private})
install(TARGETS brushwick_clip LIBRARY DESTINATION ${_private})
install(FILES ${BRUSHWICK_ORT_DIR}/lib/libonnxruntime.so.1 ${CMAKE_SOURCE_DIR}/resources/app.ico DESTINATION ${_private})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/models-README.txt DESTINATION share/olvenar-brushwick/models
        RENAME README.txt)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/olvenar-brushwick.desktop DESTINATION share/applications)

set(_links ${CMAKE_BINARY_DIR}/package-links)
file(MAKE_DIRECTORY ${_links}/bin ${_links}/private)
foreach(prog brushwick brushwick-cli)
  file(CREATE_LINK ../lib/olvenar-brushwick/${prog} ${_links}/bin/${prog} SYMBOLIC)
  install(FILES ${_links}/bin/${prog} DESTINATION bin)
endforeach()
file(CREATE_LINK ../../share/olvenar-brushwick/models ${_links}/private/models SYMBOLIC)
install(FILES ${_links}/private/models DESTINATION ${_private})

# Debian wants the licences as one copyright file.
set(_copyright ${CMAKE_BINARY_DIR}/package-copyright)
file(READ ${CMAKE_SOURCE_DIR}/LICENSE _ours)
set(_text "Olvenar Brushwick\n\n${_ours}\n")
if(EXISTS "${BRUSHWICK_ORT_DIR}/copyright")
  file(READ "${BRUSHWICK_ORT_DIR}/copyright" _ort)
  string(APPEND _text "\nONNX Runtime (lib/olvenar-brushwick/libonnxruntime.so.1)\n\n${_ort}")
endif()
file(WRITE ${_copyright} "${_text}")
install(FILES ${_copyright} DESTINATION share/doc/olvenar-brushwick RENAME copyright)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_NAME olvenar-brushwick)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The Olvenar Brushwick developers")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Offline trail-camera photo sorter\n Sorts trail-camera photos and clips into animal, person, vehicle, empty and\n review with a YOLOX detector, and files them with logs and undo.")
# The libraries the programs link come from dpkg-shlibdeps; these are loaded
# at run time.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-image-formats-plugins")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-translations-l10n, fonts-wqy-microhei")
