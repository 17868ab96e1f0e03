# Checks that the thread-safety analysis accepts locked_access.cpp and rejects each of the three
# unlocked accesses in unlocked_access.cpp.
#   cmake -DCLANGXX=... -DSOURCE_DIR=... -P check.cmake
if(NOT CLANGXX)
  message(FATAL_ERROR "QUENLO_MISSING_TOOL clang++: not found when the build was configured; "
                      "scripts/setup installs it (Debian package clang)")
endif()
set(flags -std=c++20 -fsyntax-only -Wthread-safety -Werror -I${SOURCE_DIR})
execute_process(COMMAND ${CLANGXX} ${flags} ${SOURCE_DIR}/tests/thread_safety/locked_access.cpp
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "locked accesses were rejected:\n${err}")
endif()
execute_process(COMMAND ${CLANGXX} ${flags} ${SOURCE_DIR}/tests/thread_safety/unlocked_access.cpp
                RESULT_VARIABLE rc ERROR_VARIABLE err)
string(REGEX MATCHALL "requires holding mutex" hits "${err}")
list(LENGTH hits count)
if(rc EQUAL 0 OR NOT count EQUAL 3)
  message(FATAL_ERROR "expected three unlocked accesses rejected, got ${count}:\n${err}")
endif()
