# Warnings for our own targets only; third-party headers come in as SYSTEM.
set(QUENLO_WARNINGS
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wnull-dereference -Wcast-align -Wdouble-promotion)

option(QUENLO_WERROR "Treat warnings as errors" OFF)

function(quenlo_set_warnings target)
  target_compile_options(${target} PRIVATE ${QUENLO_WARNINGS})
  if(QUENLO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
