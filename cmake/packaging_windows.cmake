# One folder, as a Windows program is laid out: the programs, the clip module
# and every DLL they load; Qt's plug-ins in platforms/, styles/, imageformats/;
# Qt's Chinese texts in translations/; an empty models/ with a note on where
# the model comes from; the licence texts of everything in licenses/.
install(TARGETS brushwick brushwick-cli RUNTIME DESTINATION .)
install(TARGETS brushwick_clip LIBRARY DESTINATION . RUNTIME DESTINATION .)
install(FILES ${CMAKE_SOURCE_DIR}/resources/app.ico DESTINATION .)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/models-README.txt DESTINATION models RENAME README.txt)
install(FILES ${BRUSHWICK_ORT_DIR}/lib/onnxruntime.dll ${BRUSHWICK_ORT_DIR}/lib/DirectML.dll DESTINATION .)

set(_deps "${BRUSHWICK_WIN_DEPS}")
foreach(plugin platforms/qwindows styles/qwindowsvistastyle imageformats/qjpeg imageformats/qico)
  get_filename_component(sub ${plugin} DIRECTORY)
  install(FILES "${_deps}/qtbase/plugins/${plugin}.dll" DESTINATION ${sub})
endforeach()
install(FILES "${_deps}/qtimageformats/plugins/imageformats/qtiff.dll" DESTINATION imageformats)
install(FILES "${_deps}/qttranslations/translations/qtbase_zh_CN.qm" DESTINATION translations)

# The dependencies' DLLs, less Qt's that nothing of ours loads.
file(GLOB _dep_dlls "${_deps}/*/bin/*.dll")
list(FILTER _dep_dlls EXCLUDE REGEX "/Qt6(Test|OpenGL|OpenGLWidgets)\\.dll$")
install(FILES ${_dep_dlls} DESTINATION .)
# MinGW's C++ runtime.
foreach(runtime libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  install(FILES "${path}" DESTINATION .)
endforeach()

install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION licenses RENAME OlvenarBrushwick.txt)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/third-party.txt DESTINATION licenses)
file(GLOB _licensed LIST_DIRECTORIES true "${_deps}/*/share/licenses")
foreach(dir ${_licensed})
  get_filename_component(dep "${dir}/../.." ABSOLUTE)
  get_filename_component(dep "${dep}" NAME)
  install(DIRECTORY "${dir}/" DESTINATION licenses/${dep})
endforeach()
if(EXISTS "${BRUSHWICK_ORT_DIR}/copyright")
  install(FILES "${BRUSHWICK_ORT_DIR}/copyright" DESTINATION licenses/onnxruntime)
endif()
foreach(doc gcc-mingw-w64-base mingw-w64-x86-64-dev libz-mingw-w64-dev)
  install(FILES /usr/share/doc/${doc}/copyright DESTINATION licenses/${doc})
endforeach()

set(CPACK_GENERATOR "ZIP;NSIS")
set(CPACK_PACKAGE_FILE_NAME "OlvenarBrushwick-${PROJECT_VERSION}-win64")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Olvenar Brushwick")
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "OlvenarBrushwick")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_NSIS_PACKAGE_NAME "Olvenar Brushwick ${PROJECT_VERSION}")
set(CPACK_NSIS_MUI_ICON "${CMAKE_SOURCE_DIR}/resources/app.ico")
set(CPACK_NSIS_MUI_UNIICON "${CMAKE_SOURCE_DIR}/resources/app.ico")
# Our own template: per user without administrator rights, 64-bit stub.
list(PREPEND CMAKE_MODULE_PATH ${CMAKE_SOURCE_DIR}/packaging/nsis)
