# Runs PROGRAM with the list ARGUMENTS and passes when it exits with status 0
# and its standard output matches the regular expression EXPECTED; what it
# wrote is shown either way.
#
#   cmake -D PROGRAM=... -D ARGUMENTS=a;b -D EXPECTED=... -P run_and_match.cmake
execute_process(COMMAND ${PROGRAM} ${ARGUMENTS}
                OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status)
message("${output}${errors}")
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "${PROGRAM} ended with ${status}, not 0")
endif()
if(NOT output MATCHES "${EXPECTED}")
  message(FATAL_ERROR "${PROGRAM}'s output does not match: ${EXPECTED}")
endif()
