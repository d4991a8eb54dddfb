# The Windows build's programs run under Wine: CTest starts each test program
# through wine-run.sh (configured from wine-run.sh.in), which can also be used
# by hand: build-win/wine-run.sh build-win/bin/brushwick-cli.exe models
find_program(WINE_PROGRAM NAMES wine REQUIRED)
set(BRUSHWICK_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH "Wine prefix for the tests")

function(brushwick_wine_path out)
  set(result)
  foreach(dir ${ARGN})
    string(REPLACE "/" "\\" dir "${dir}")
    list(APPEND result "Z:${dir}")
  endforeach()
  list(JOIN result ";" result)
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# Folders with the DLLs the programs load: ours, every dependency's, MinGW's runtime.
set(_dll_dirs ${BRUSHWICK_BIN_DIR})
file(GLOB _dep_dlls "${BRUSHWICK_WIN_DEPS}/*/bin/*.dll" "${BRUSHWICK_WIN_DEPS}/*/lib/*.dll")
foreach(dll ${_dep_dlls})
  get_filename_component(dir "${dll}" DIRECTORY)
  list(APPEND _dll_dirs "${dir}")
endforeach()
foreach(runtime libstdc++-6.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(dir "${path}" DIRECTORY)
  list(APPEND _dll_dirs "${dir}")
endforeach()
list(REMOVE_DUPLICATES _dll_dirs)
set(BRUSHWICK_WIN_DLL_DIRS ${_dll_dirs} CACHE INTERNAL "")
brushwick_wine_path(WINE_DLL_PATH ${_dll_dirs})

file(GLOB _plugin_dirs LIST_DIRECTORIES true "${BRUSHWICK_WIN_DEPS}/*/plugins")
brushwick_wine_path(WINE_QT_PLUGIN_PATH ${_plugin_dirs})

configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)
