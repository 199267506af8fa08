# Fails when a C++ file of the tree differs from what clang-format makes of it.
find_program(CLANG_FORMAT NAMES clang-format clang-format-14)
if(NOT CLANG_FORMAT)
  message(STATUS "clang-format not found; format check skipped")
  return()
endif()
file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR}
     ${SOURCE_DIR}/internal/*.cpp ${SOURCE_DIR}/internal/*.h
     ${SOURCE_DIR}/cmd/*.cpp ${SOURCE_DIR}/cmd/*.h
     ${SOURCE_DIR}/testing/*.cpp ${SOURCE_DIR}/testing/*.h
     ${SOURCE_DIR}/bench/*.cpp ${SOURCE_DIR}/fuzz/*.cpp ${SOURCE_DIR}/main.cpp)
execute_process(COMMAND ${CLANG_FORMAT} --dry-run -Werror ${files}
                WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE rc ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "not formatted (run `make format`):\n${out}")
endif()
