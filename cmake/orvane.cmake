# orvane_package(<name> SOURCES ... DEPS ...): the static library orvane_<name>.
function(orvane_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_library(orvane_${name} STATIC ${P_SOURCES})
  target_include_directories(orvane_${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(orvane_${name} PUBLIC ${P_DEPS})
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

# orvane_test(<name> SOURCES ... DEPS ... [LOCK <resource>] [SHARDS <n>]): one GoogleTest
# binary, registered with ctest as above (SHARDS overrides the shard count). Tests of binaries
# that name the same LOCK never run at the same time (the display tests: each starts an X
# server, a window manager or a tray host, and under load they would starve each other); they
# also carry the lock's name as a ctest label, so `ctest -L display` runs the display tests and
# `ctest -LE display` all the others. Display tests are always registered case by case: each
# case gets an X server of its own, so no case sees what an earlier one left on the display.
function(orvane_test name)
  if(NOT ORVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(P "" "LOCK;SHARDS" "SOURCES;DEPS" ${ARGN})
  if(P_LOCK STREQUAL "display" AND NOT ORVANE_DISPLAY_TESTS)
    return()
  endif()
  add_executable(${name}_test ${P_SOURCES})
  target_link_libraries(${name}_test PRIVATE ${P_DEPS} GTest::gtest_main GTest::gmock)
  add_dependencies(test_programs ${name}_test)
  set(properties ENVIRONMENT "ORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(P_LOCK)
    list(APPEND properties RESOURCE_LOCK ${P_LOCK} LABELS ${P_LOCK})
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
