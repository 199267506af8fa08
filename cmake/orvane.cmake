# orvane_package(<name> SOURCES ... DEPS ...): the static library orvane_<name>.
function(orvane_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_library(orvane_${name} STATIC ${P_SOURCES})
  target_include_directories(orvane_${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(orvane_${name} PUBLIC ${P_DEPS})
endfunction()

# orvane_test(<name> SOURCES ... DEPS ...): one GoogleTest binary, its cases registered with ctest.
function(orvane_test name)
  if(NOT ORVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_test ${P_SOURCES})
  target_link_libraries(${name}_test PRIVATE ${P_DEPS} GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "ORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
