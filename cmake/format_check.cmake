# Fails when a C++ file of the tree differs from what clang-format makes of it, or frees
# memory that OpenSSL handed out by hand outside internal/base (base/openssl.h has the owners).
file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR}
     ${SOURCE_DIR}/internal/*.cpp ${SOURCE_DIR}/internal/*.h
     ${SOURCE_DIR}/cmd/*.cpp ${SOURCE_DIR}/cmd/*.h
     ${SOURCE_DIR}/testing/*.cpp ${SOURCE_DIR}/testing/*.h
     ${SOURCE_DIR}/bench/*.cpp ${SOURCE_DIR}/fuzz/*.cpp ${SOURCE_DIR}/main.cpp)

set(hand_freed "")
foreach(f IN LISTS files)
  if(f MATCHES "^internal/base/")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${f} hits REGEX "OPENSSL_(clear_)?free\\(")
  if(hits)
    list(APPEND hand_freed ${f})
  endif()
endforeach()
if(hand_freed)
  list(JOIN hand_freed "\n  " listed)
  message(FATAL_ERROR "OPENSSL_free outside internal/base (use base::OpenSslFree):\n  ${listed}")
endif()

find_program(CLANG_FORMAT NAMES clang-format clang-format-14)
if(NOT CLANG_FORMAT)
  message(STATUS "clang-format not found; format check skipped")
  return()
endif()
execute_process(COMMAND ${CLANG_FORMAT} --dry-run -Werror ${files}
                WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE rc ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "not formatted (run `make format`):\n${out}")
endif()
