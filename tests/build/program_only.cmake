# The build that make run configures: without the tests it must configure with GoogleTest
# out of reach and define no test target, so a machine with only the program's packages
# builds the program.
#
#   cmake -DSOURCE_DIR=<repo> -DWORK_DIR=<scratch dir> -P program_only.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}" -G Ninja
          -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAPWISE_TESTS=OFF
          -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
  RESULT_VARIABLE configured
  OUTPUT_VARIABLE out
  ERROR_VARIABLE out)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "the program-only build does not configure without GoogleTest:\n${out}")
endif()
execute_process(
  COMMAND ninja -C "${WORK_DIR}" -t targets all
  RESULT_VARIABLE listed
  OUTPUT_VARIABLE targets)
if(NOT listed EQUAL 0)
  message(FATAL_ERROR "ninja could not list the targets")
endif()
foreach(unwanted "_test:" "_test " "testsupport" "_replay" "_bench" "node")
  string(FIND "${targets}" "${unwanted}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "the program-only build defines a test target (${unwanted}):\n${targets}")
  endif()
endforeach()
string(REGEX MATCH "(^|\n)tapwise: " program_target "${targets}")
if(NOT program_target)
  message(FATAL_ERROR "the program-only build lacks the program target:\n${targets}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
