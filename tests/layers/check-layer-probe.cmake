# Builds one layer probe (tests/layers/CMakeLists.txt) and checks its result: "compiles", or
# "unseen", a failure because the compiler found no such header (any other failure, such as a
# header found that then breaks, is a fault of the check, not the rule kept).
#   cmake -DBUILD_DIR=... -DPROBE=... -DHEADER=... -DRESULT=compiles|unseen -P check-layer-probe.cmake
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${PROBE}
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(RESULT STREQUAL "compiles")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${HEADER} should compile here but did not:\n${output}")
  endif()
elseif(RESULT STREQUAL "unseen")
  if(status EQUAL 0)
    message(FATAL_ERROR "${HEADER} compiled, but its part is not below this one")
  endif()
  # GCC's and Clang's words for a header not on the include path.
  string(FIND "${output}" "${HEADER}: No such file or directory" gcc_missing)
  string(FIND "${output}" "'${HEADER}' file not found" clang_missing)
  if(gcc_missing EQUAL -1 AND clang_missing EQUAL -1)
    message(FATAL_ERROR "${HEADER} failed for another reason than not being found:\n${output}")
  endif()
else()
  message(FATAL_ERROR "RESULT must be compiles or unseen, not '${RESULT}'")
endif()
