# Registers a GoogleTest program with CTest as one test per suite (at most a chunk of its cases
# per process) instead of one per case. A sanitized test program takes a third to half a second
# of CPU to start and, with leak checking, to end; a thousand cases as processes of their own
# cost minutes of a two-core machine. The cases are listed when CTest starts, after the build,
# and the list is kept until the program changes.
set(MARROWVANE_SUITE_LISTER ${CMAKE_CURRENT_LIST_DIR}/suite_tests_list.cmake)

# Suites named after LONG take long per case, mostly waiting on other processes: each of their
# cases runs as a test of its own, and these start before the rest (a fresh machine has no
# times of earlier runs to order the tests by), so that they do not make the tail of the run.
#
# Suites named after SLOW take seconds (a window, a program, a server, a namespace): each keeps
# processes of its own as above. Every other suite is short, its cases taking less than starting
# the sanitized program does: up to PACK_SUITES of them (PACK cases in all) share a process, run
# as one test named after them all ("core/Json+Rows"), so `ctest -R Suite` still finds it.
#
# marrowvane_suite_tests(<target> [CHUNK n] [PACK n] [PACK_SUITES n] [ENVIRONMENT var=value...]
#                        [LONG suite...] [SLOW suite...])
function(marrowvane_suite_tests target)
  cmake_parse_arguments(arg "" "CHUNK;PACK;PACK_SUITES" "ENVIRONMENT;LONG;SLOW" ${ARGN})
  if(NOT arg_CHUNK)
    set(arg_CHUNK 12)
  endif()
  if(NOT arg_PACK)
    set(arg_PACK 48)
  endif()
  if(NOT arg_PACK_SUITES)
    set(arg_PACK_SUITES 8)
  endif()
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake)
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
"set(program \"$<TARGET_FILE:${target}>\")
set(list_file \"${list_file}\")
set(chunk ${arg_CHUNK})
set(working_directory \"${CMAKE_CURRENT_BINARY_DIR}\")
set(environment \"${arg_ENVIRONMENT}\")
set(long_suites \"${arg_LONG}\")
set(slow_suites \"${arg_SLOW}\")
set(pack ${arg_PACK})
set(pack_most ${arg_PACK_SUITES})
set(settings_file \"${include_file}\")
include(\"${MARROWVANE_SUITE_LISTER}\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
