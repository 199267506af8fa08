# A release configure refuses credentials at their development defaults: configures scratch
# trees with -DORVANE_RELEASE=ON (tests off) and checks that each refusal names exactly the
# credentials still at their defaults, and that no value is printed, neither a default nor a
# deployment's own. The refusal comes before any dependency is looked for, so this is quick.
#
# cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch folder> -P release_check_test.cmake
cmake_minimum_required(VERSION 3.25)
set(credentials
    ORVANE_DEBUG_UNLOCK_KEY ORVANE_NATIONAL_TIMESTAMP_CUSTOMER_ID ORVANE_NATIONAL_TIMESTAMP_PASSWORD
    ORVANE_TIMESTAMP_SETTINGS_KEY ORVANE_MANIFEST_PUBLIC_KEY)
# Texts that must never appear in the output: the development defaults and the values below.
set(secrets JBSWY3DPEHPK3PXP 12345678 orvane-dev-key16
    1050436cf993ef1ecfb58930838d2c04a05225765404ab0d17f9de21dca87f8f
    MZXW6YTBOI2DEMRT 9876543210 s3cr3tPw deployment-key16
    00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff
    1050436CF993EF1ECFB58930838D2C04A05225765404AB0D17F9DE21DCA87F8F)
set(deployment
    -DORVANE_DEBUG_UNLOCK_KEY=MZXW6YTBOI2DEMRT -DORVANE_NATIONAL_TIMESTAMP_CUSTOMER_ID=9876543210
    -DORVANE_NATIONAL_TIMESTAMP_PASSWORD=s3cr3tPw -DORVANE_TIMESTAMP_SETTINGS_KEY=deployment-key16
    -DORVANE_MANIFEST_PUBLIC_KEY=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff)

# Configures a scratch tree with the given settings; expects a refusal naming exactly `named`.
function(expect_refusal label named)
  set(tree ${WORK_DIR}/${label})
  file(REMOVE_RECURSE ${tree})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${tree} -DORVANE_RELEASE=ON
            -DORVANE_BUILD_TESTS=OFF ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(text "${out}${err}")
  if(rc EQUAL 0)
    message(FATAL_ERROR "${label}: a release configure with development credentials succeeded")
  endif()
  if(NOT text MATCHES "ORVANE_RELEASE=ON, but these credentials still hold their development")
    message(FATAL_ERROR "${label}: the configure failed for another reason:\n${text}")
  endif()
  foreach(name IN LISTS credentials)
    string(FIND "${text}" "  ${name}\n" at)
    if(name IN_LIST named AND at EQUAL -1)
      message(FATAL_ERROR "${label}: ${name} is not named:\n${text}")
    elseif(NOT name IN_LIST named AND NOT at EQUAL -1)
      message(FATAL_ERROR "${label}: ${name} is named although it was set:\n${text}")
    endif()
  endforeach()
  foreach(secret IN LISTS secrets)
    string(FIND "${text}" "${secret}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${label}: the output shows a credential's value")
    endif()
  endforeach()
  file(REMOVE_RECURSE ${tree})
endfunction()

expect_refusal(all-defaults "${credentials}")
# Each credential alone left at its default is still refused, and named alone.
foreach(kept IN LISTS credentials)
  set(settings ${deployment})
  list(FILTER settings EXCLUDE REGEX "^-D${kept}=")
  expect_refusal(only-${kept} "${kept}" ${settings})
endforeach()
# The development value in another case is still the development value.
set(settings ${deployment})
list(FILTER settings EXCLUDE REGEX "^-DORVANE_MANIFEST_PUBLIC_KEY=")
expect_refusal(upper-case-key ORVANE_MANIFEST_PUBLIC_KEY ${settings}
               -DORVANE_MANIFEST_PUBLIC_KEY=1050436CF993EF1ECFB58930838D2C04A05225765404AB0D17F9DE21DCA87F8F)
message(STATUS "release check: every credential at its default is refused and named")
