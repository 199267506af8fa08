# Precompiled headers: the standard, fmt and GoogleTest headers that most files include take
# longer to parse than most of our files take to compile. Each is compiled once per build, in
# two donor targets, and every package (static library, -fPIC) or test program (executable,
# -fPIE) reuses its kind's; the compiler falls back to the plain headers wherever the two
# differ in a setting that matters (a macro, a flag), so a target is never built wrongly, only
# more slowly. The donors link what most targets link (fmt for FMT_SHARED, GoogleTest for
# GTEST_HAS_PTHREAD), so that the common case matches.
# The test programs' own files compile at -Og in the default build: the code under test is the
# packages', optimised as the build type says, and the tests themselves compile in three
# quarters of the time.
set(ORVANE_TEST_CXX_FLAGS "$<$<CONFIG:RelWithDebInfo>:-Og>" CACHE STRING
    "Compile options of the test programs' own files (and of their precompiled headers)")
option(ORVANE_PCH "Precompile the standard, fmt and GoogleTest headers" ON)
set(orvane_pch_headers
    <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <expected> <filesystem>
    <functional> <map> <memory> <mutex> <optional> <span> <string> <string_view> <thread>
    <utility> <vector> <fmt/format.h>)
if(ORVANE_PCH)
  # g++ 12 loses the system-header mark of code inlined from a precompiled header, so its
  # false alarms on std::string copies (-Warray-bounds, -Wstringop-overflow, PR 105329 and
  # kin), otherwise kept quiet inside libstdc++, surface in our files. The sanitizer build
  # checks the bounds at run time.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-array-bounds>
                        $<$<COMPILE_LANGUAGE:CXX>:-Wno-stringop-overflow>)
  endif()
  add_library(orvane_pch_package STATIC ${PROJECT_SOURCE_DIR}/cmake/pch_donor.cpp)
  target_link_libraries(orvane_pch_package PRIVATE fmt::fmt Threads::Threads)
  target_precompile_headers(orvane_pch_package PRIVATE ${orvane_pch_headers})
  if(ORVANE_BUILD_TESTS)
    add_executable(orvane_pch_test ${PROJECT_SOURCE_DIR}/cmake/pch_donor.cpp)
    target_compile_options(orvane_pch_test PRIVATE ${ORVANE_TEST_CXX_FLAGS})
    target_link_libraries(orvane_pch_test PRIVATE fmt::fmt Threads::Threads GTest::gtest
                          GTest::gmock)
    target_precompile_headers(orvane_pch_test PRIVATE ${orvane_pch_headers} <gtest/gtest.h>
                              <gmock/gmock.h>)
  endif()
endif()

# orvane_package(<name> SOURCES ... DEPS ...): the static library orvane_<name>.
function(orvane_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_library(orvane_${name} STATIC ${P_SOURCES})
  target_include_directories(orvane_${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(orvane_${name} PUBLIC ${P_DEPS})
  if(ORVANE_PCH)
    target_precompile_headers(orvane_${name} REUSE_FROM orvane_pch_package)
    # The headers are C++ only; the few C files compile as they are.
    foreach(source IN LISTS P_SOURCES)
      if(source MATCHES "\\.c$")
        set_source_files_properties(${source} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
  endif()
endfunction()

# The tests that need an X display are the ones that name the `display` lock. A build that
# only runs the others (the sanitizer build of `make sanitize`) turns them off, so that neither
# they nor the display-only programs they start get built.
option(ORVANE_DISPLAY_TESTS "Build the tests that need an X display" ON)

# `test_programs`: every test program of the build with what its tests run (the programs and
# modules each one names in add_dependencies), and nothing else: no benchmark, no product
# program that no test starts. The GoogleTest binaries join it in orvane_test; the plain
# add_test tests whose command is a target of the same name (the fuzz seed replays) join it at
# the end of the configure.
if(ORVANE_BUILD_TESTS)
  add_custom_target(test_programs)
endif()

function(_orvane_add_plain_test_programs dir)
  get_property(tests DIRECTORY ${dir} PROPERTY TESTS)
  foreach(test IN LISTS tests)
    if(TARGET ${test})
      add_dependencies(test_programs ${test})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    _orvane_add_plain_test_programs(${subdir})
  endforeach()
endfunction()
if(ORVANE_BUILD_TESTS)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR}
                 CALL _orvane_add_plain_test_programs ${PROJECT_SOURCE_DIR})
endif()

# How ctest runs a test binary's cases. A case per ctest test means a process per case, and a
# process per case pays the binary's start (slow under the sanitizers) and every suite fixture
# (test PKIs, SoftHSM tokens, loopback servers) once per case, which was most of CI's test time.
# So by default each binary runs as ORVANE_TEST_SHARDS GoogleTest shards (GTEST_TOTAL_SHARDS /
# GTEST_SHARD_INDEX), each a ctest test named <binary>/<index>, which keeps the cores busy with
# a handful of processes per binary; a failing shard's output names the failing cases. Configure
# with ORVANE_TEST_PER_CASE=ON to have every case registered by name (`ctest -R <case>`), or run
# a binary with --gtest_filter.
option(ORVANE_TEST_PER_CASE "Register every GoogleTest case as a ctest test of its own" OFF)
set(ORVANE_TEST_SHARDS 4 CACHE STRING "GoogleTest shards each test binary runs as")

# orvane_test(<name> SOURCES ... DEPS ... [LOCK <resource>] [SHARDS <n>] [WAITS]): one GoogleTest
# binary, registered with ctest as above (SHARDS overrides the shard count). Every test takes
# one slot of the `cpus` resource (the Makefile's resource file gives as many as the machine
# has processors), except those of a binary marked WAITS, whose cases mostly wait on the
# programs and servers they start (a launcher's delays, a client's time-outs): those take a
# slot of the smaller `waits` resource instead and so run beside the others rather than
# holding a processor idle. They carry the label `waits`. Tests of binaries
# that name the same LOCK never run at the same time (the display tests: each starts an X
# server, a window manager or a tray host, and under load they would starve each other); they
# also carry the lock's name as a ctest label, so `ctest -L display` runs the display tests and
# `ctest -LE display` all the others. Display tests are always registered case by case: each
# case gets an X server of its own, so no case sees what an earlier one left on the display.
function(orvane_test name)
  if(NOT ORVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(P "WAITS" "LOCK;SHARDS" "SOURCES;DEPS" ${ARGN})
  if(P_LOCK STREQUAL "display" AND NOT ORVANE_DISPLAY_TESTS)
    return()
  endif()
  add_executable(${name}_test ${P_SOURCES})
  target_link_libraries(${name}_test PRIVATE ${P_DEPS} GTest::gtest_main GTest::gmock)
  target_compile_options(${name}_test PRIVATE ${ORVANE_TEST_CXX_FLAGS})
  if(ORVANE_PCH)
    target_precompile_headers(${name}_test REUSE_FROM orvane_pch_test)
  endif()
  add_dependencies(test_programs ${name}_test)
  set(properties ENVIRONMENT "ORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(P_LOCK)
    list(APPEND properties RESOURCE_LOCK ${P_LOCK} LABELS ${P_LOCK})
  elseif(P_WAITS)
    list(APPEND properties LABELS waits)
  endif()
  if(P_WAITS)
    list(APPEND properties RESOURCE_GROUPS waits:1)
  else()
    list(APPEND properties RESOURCE_GROUPS cpus:1)
  endif()
  if(ORVANE_TEST_PER_CASE OR P_LOCK STREQUAL "display")
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
    return()
  endif()
  set(shards ${ORVANE_TEST_SHARDS})
  if(P_SHARDS)
    set(shards ${P_SHARDS})
  endif()
  math(EXPR last "${shards} - 1")
  foreach(index RANGE ${last})
    add_test(NAME ${name}_test/${index} COMMAND ${name}_test)
    set_tests_properties(${name}_test/${index} PROPERTIES ${properties})
    set_property(TEST ${name}_test/${index} APPEND PROPERTY ENVIRONMENT
                 GTEST_TOTAL_SHARDS=${shards} GTEST_SHARD_INDEX=${index})
  endforeach()
endfunction()
