# Generates the tiny ONNX test models into ${CMAKE_BINARY_DIR}/testmodels.
# Needs a Python 3 with the onnx and numpy modules (Debian: python3-onnx,
# python3-numpy); without one the target is not defined and the tests that need
# the models skip.
set(BRUSHWICK_TEST_MODELS_OUT ${CMAKE_BINARY_DIR}/testmodels)
set(_bw_model_gen ${CMAKE_CURRENT_LIST_DIR}/make_test_models.py)

find_program(_bw_python_path NAMES python3 python)
set(_bw_python_candidates)
if(_bw_python_path)
  list(APPEND _bw_python_candidates ${_bw_python_path})
endif()
if(NOT CMAKE_HOST_WIN32)
  list(APPEND _bw_python_candidates /usr/bin/python3)
endif()

set(BRUSHWICK_MODEL_PYTHON "" CACHE FILEPATH "Python 3 with onnx and numpy, for the test models")
if(NOT BRUSHWICK_MODEL_PYTHON)
  foreach(py ${_bw_python_candidates})
    execute_process(COMMAND ${py} -c "import onnx, numpy"
                    RESULT_VARIABLE _bw_rc OUTPUT_QUIET ERROR_QUIET)
    if(_bw_rc EQUAL 0)
      set(BRUSHWICK_MODEL_PYTHON ${py} CACHE FILEPATH "Python 3 with onnx and numpy, for the test models" FORCE)
      break()
    endif()
  endforeach()
endif()

if(BRUSHWICK_MODEL_PYTHON)
  set(_bw_models_stamp ${BRUSHWICK_TEST_MODELS_OUT}/.generated)
  add_custom_command(
    OUTPUT ${_bw_models_stamp}
    COMMAND ${BRUSHWICK_MODEL_PYTHON} ${_bw_model_gen} ${BRUSHWICK_TEST_MODELS_OUT}
    COMMAND ${CMAKE_COMMAND} -E touch ${_bw_models_stamp}
    DEPENDS ${_bw_model_gen}
    COMMENT "Generating ONNX test models"
    VERBATIM)
  add_custom_target(brushwick_test_models DEPENDS ${_bw_models_stamp})
else()
  message(STATUS "No Python 3 with onnx and numpy: ONNX test models are not generated")
endif()
