# orvane_package(<name> SOURCES ... DEPS ...): the static library orvane_<name>.
function(orvane_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_library(orvane_${name} STATIC ${P_SOURCES})
  target_include_directories(orvane_${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(orvane_${name} PUBLIC ${P_DEPS})
endfunction()

# orvane_test(<name> SOURCES ... DEPS ... [LOCK <resource>]): one GoogleTest binary, its cases
# registered with ctest. Cases of binaries that name the same LOCK never run at the same time
# (the display tests: each starts an X server, a window manager or a tray host, and under load
# they would starve each other).
function(orvane_test name)
  if(NOT ORVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(P "" "LOCK" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_test ${P_SOURCES})
  target_link_libraries(${name}_test PRIVATE ${P_DEPS} GTest::gtest_main GTest::gmock)
  set(properties ENVIRONMENT "ORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(P_LOCK)
    list(APPEND properties RESOURCE_LOCK ${P_LOCK})
  endif()
  gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
