# Builds one layer probe and checks the outcome: "compiles", or "refused"
# because HEADER is not on the module's include path (any other failure,
# a syntax error say, does not count as refused).
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
string(REPLACE "." "\\." header_pattern "${HEADER}")
if(EXPECT STREQUAL "compiles")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${TARGET} should compile:\n${out}")
  endif()
elseif(rc EQUAL 0)
  message(FATAL_ERROR "${TARGET} compiled, but ${HEADER} belongs to a higher layer")
elseif(NOT out MATCHES "${header_pattern}: No such file|'${header_pattern}' file not found")
  message(FATAL_ERROR "${TARGET} failed for another reason than a missing ${HEADER}:\n${out}")
endif()
