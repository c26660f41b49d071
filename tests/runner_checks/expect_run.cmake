# Runs PROGRAM and checks its exit status and standard output.
execute_process(COMMAND ${PROGRAM} some ignored arguments
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL EXPECT_STATUS)
  message(FATAL_ERROR "exit status ${status}, expected ${EXPECT_STATUS}\n${out}${err}")
endif()
foreach(pat EXPECT_OUTPUT EXPECT_OUTPUT2)
  if(DEFINED ${pat} AND NOT out MATCHES "${${pat}}")
    message(FATAL_ERROR "output does not match '${${pat}}':\n${out}")
  endif()
endforeach()
if(NOT err STREQUAL "")
  message(FATAL_ERROR "unexpected standard error:\n${err}")
endif()
