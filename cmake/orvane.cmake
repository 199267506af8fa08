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

# orvane_test(<name> SOURCES ... DEPS ... [LOCK <resource>]): one GoogleTest binary, its cases
# registered with ctest. Cases of binaries that name the same LOCK never run at the same time
# (the display tests: each starts an X server, a window manager or a tray host, and under load
# they would starve each other). The cases also carry the lock's name as a ctest label, so
# `ctest -L display` runs the display tests and `ctest -LE display` all the others.
function(orvane_test name)
  if(NOT ORVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(P "" "LOCK" "SOURCES;DEPS" ${ARGN})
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
  gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
