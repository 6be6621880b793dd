# One target's short fuzz run (see CMakeLists.txt):
#   cmake -D FUZZER=... -D CORPUS=... -D WORK=... -D SECONDS=... -P short_run.cmake
# The saved corpus is only read: libFuzzer writes what it finds into the first
# directory it is given, here a fresh one under WORK, so every run starts from
# the same seeds and a checkout is never changed. A failing input goes to WORK.
# Without the progress lines (-verbosity=0), a failure's report ends a short
# output that ctest shows whole.
foreach(var FUZZER CORPUS WORK SECONDS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "short_run.cmake needs -D ${var}=...")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/found)
execute_process(
  COMMAND ${FUZZER} -max_total_time=${SECONDS} -timeout=10 -verbosity=0 -print_final_stats=1
          -artifact_prefix=${WORK}/ ${WORK}/found ${CORPUS}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${FUZZER} stopped with ${status}; the input is in ${WORK}")
endif()
