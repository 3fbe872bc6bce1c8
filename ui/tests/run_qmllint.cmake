# Builds all_qmllint and fails on any warning qmllint prints.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target all_qmllint
                OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE result)
message("${out}")
if(NOT result EQUAL 0 OR out MATCHES "Warning:")
  message(FATAL_ERROR "qmllint reported warnings")
endif()
