# cmake -DEXPECT_CODE=N [-DEXPECT_ERROR=regex] [-DEXPECT_OUTPUT=regex] [-DABSENT=path]
#       -P expect.cmake -- COMMAND...
# Runs COMMAND and fails unless it exits with N and its stderr and stdout match
# the regular expressions; ABSENT must not exist afterwards (what a refused
# command must not have made).
set(command)
set(collect OFF)
foreach(i RANGE ${CMAKE_ARGC})
  if(collect AND i LESS CMAKE_ARGC)
    list(APPEND command "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(collect ON)
  endif()
endforeach()
execute_process(COMMAND ${command} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT code STREQUAL EXPECT_CODE)
  message(FATAL_ERROR "exit code ${code}, not ${EXPECT_CODE}")
endif()
if(DEFINED EXPECT_ERROR AND NOT err MATCHES "${EXPECT_ERROR}")
  message(FATAL_ERROR "stderr does not match '${EXPECT_ERROR}'")
endif()
if(DEFINED EXPECT_OUTPUT AND NOT out MATCHES "${EXPECT_OUTPUT}")
  message(FATAL_ERROR "stdout does not match '${EXPECT_OUTPUT}'")
endif()
if(DEFINED ABSENT AND EXISTS "${ABSENT}")
  message(FATAL_ERROR "${ABSENT} was made")
endif()
