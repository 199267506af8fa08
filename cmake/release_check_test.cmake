# The credentials among the build settings (and the KEP login statement, which a release sets
# as well), checked at configure time in scratch trees:
# - a configure that leaves any of them at its development default warns, naming exactly
#   those (the configure is stopped right after the credential checks by a toolchain file that
#   does not exist, so no compiler or dependency is looked for);
# - a release configure (-DORVANE_RELEASE=ON) refuses them, naming exactly those; the refusal
#   comes before any compiler or dependency is looked for;
# - no value is ever printed, neither a default nor a deployment's own;
# - the timestamp settings key goes into its private header and nowhere else.
# All of this is quick.
#
# cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch folder> -P release_check_test.cmake
cmake_minimum_required(VERSION 3.25)
set(credentials
    ORVANE_DEBUG_UNLOCK_KEY ORVANE_NATIONAL_TIMESTAMP_CUSTOMER_ID ORVANE_NATIONAL_TIMESTAMP_PASSWORD
    ORVANE_TIMESTAMP_SETTINGS_KEY ORVANE_MANIFEST_PUBLIC_KEY
    ORVANE_TURKCELL_AP_ID ORVANE_TURKCELL_AP_PWD ORVANE_VODAFONE_AP_ID ORVANE_VODAFONE_AP_PWD
    ORVANE_TURKTELEKOM_AP_ID ORVANE_TURKTELEKOM_AP_PWD ORVANE_KEP_LOGIN_STATEMENT)
# Texts that must never appear in the output: the development defaults and the values below.
set(secrets JBSWY3DPEHPK3PXP 12345678 orvane-dev-key16
    1050436cf993ef1ecfb58930838d2c04a05225765404ab0d17f9de21dca87f8f
    MZXW6YTBOI2DEMRT 9876543210 s3cr3tPw deployment-key16
    00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff
    1050436CF993EF1ECFB58930838D2C04A05225765404AB0D17F9DE21DCA87F8F
    http://orvanedevplacehold TCDEV000 vfdev vf0pw TTDEV TTDEV0PWD
    http://deploymentaccountnamex DP7K2QW9 deplv d3pl0 DEPLT D3PLTT9QX)
set(deployment
    -DORVANE_DEBUG_UNLOCK_KEY=MZXW6YTBOI2DEMRT -DORVANE_NATIONAL_TIMESTAMP_CUSTOMER_ID=9876543210
    -DORVANE_NATIONAL_TIMESTAMP_PASSWORD=s3cr3tPw -DORVANE_TIMESTAMP_SETTINGS_KEY=deployment-key16
    -DORVANE_MANIFEST_PUBLIC_KEY=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff
    -DORVANE_TURKCELL_AP_ID=http://deploymentaccountnamex -DORVANE_TURKCELL_AP_PWD=DP7K2QW9
    -DORVANE_VODAFONE_AP_ID=deplv -DORVANE_VODAFONE_AP_PWD=d3pl0
    -DORVANE_TURKTELEKOM_AP_ID=DEPLT -DORVANE_TURKTELEKOM_AP_PWD=D3PLTT9QX
    "-DORVANE_KEP_LOGIN_STATEMENT=Bu beyanı imzalayarak, imzadaki nitelikli zaman damgası tarihi itibarıyla kep.deploy.local adresindeki kayıtlı elektronik posta (KEP) sistemine elektronik imzamla giriş yaptığımı kabul ve teyit ederim.")

# Configures the scratch tree ${WORK_DIR}/<label> with the given arguments; sets `text` (all
# the output) and `rc` in the caller, and fails when the output shows a credential's value.
macro(scratch_configure label)
  set(tree ${WORK_DIR}/${label})
  file(REMOVE_RECURSE ${tree})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${tree} -DORVANE_BUILD_TESTS=OFF ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(text "${out}${err}")
  foreach(secret IN LISTS secrets)
    string(FIND "${text}" "${secret}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${label}: the output shows a credential's value")
    endif()
  endforeach()
endmacro()

# Fails unless `found` and `named` hold the same credentials.
function(expect_names label what found named)
  foreach(name IN LISTS credentials)
    if(name IN_LIST named AND NOT name IN_LIST found)
      message(FATAL_ERROR "${label}: ${name} is not named in the ${what}:\n${text}")
    elseif(NOT name IN_LIST named AND name IN_LIST found)
      message(FATAL_ERROR "${label}: ${name} is named in the ${what} although it was set:\n${text}")
    endif()
  endforeach()
endfunction()

# An ordinary configure: expects the warning to name exactly `named` (none: no warning).
function(expect_warning label named)
  # The configure ends at project(), just after the credential checks, for want of the
  # toolchain file.
  scratch_configure(${label} -DCMAKE_TOOLCHAIN_FILE=${WORK_DIR}/no-such-toolchain.cmake ${ARGN})
  if(rc EQUAL 0 OR NOT text MATCHES "Could not find toolchain file")
    message(FATAL_ERROR "${label}: the configure did not stop at project():\n${text}")
  endif()
  if(text MATCHES "ORVANE_RELEASE=ON, but")
    message(FATAL_ERROR "${label}: an ordinary configure refused the credentials:\n${text}")
  endif()
  set(found "")
  # CMake wraps a warning's lines anywhere between words: read it with the white space
  # collapsed. The names are what lies between the two fixed phrases, separated by commas.
  string(REGEX REPLACE "[ \n]+" " " flat "${text}")
  if(flat MATCHES "Credentials at their development defaults: ([^.]*)\\. A release build")
    string(REPLACE ", " ";" found "${CMAKE_MATCH_1}")
  elseif(flat MATCHES "development defaults")
    message(FATAL_ERROR "${label}: the warning has another form:\n${text}")
  endif()
  expect_names(${label} warning "${found}" "${named}")
  # Whatever the warning says, the timestamp settings key is in its private header.
  set(key orvane-dev-key16)
  if(NOT ORVANE_TIMESTAMP_SETTINGS_KEY IN_LIST named)
    set(key deployment-key16)
  endif()
  file(READ ${tree}/private/timestamp_settings_key.h header)
  string(FIND "${header}" "kTimestampSettingsKey = \"${key}\";" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${label}: the private header does not hold the key:\n${header}")
  endif()
  file(REMOVE_RECURSE ${tree})
endfunction()

# A release configure: expects a refusal naming exactly `named`.
function(expect_refusal label named)
  scratch_configure(${label} -DORVANE_RELEASE=ON ${ARGN})
  if(rc EQUAL 0)
    message(FATAL_ERROR "${label}: a release configure with development credentials succeeded")
  endif()
  if(NOT text MATCHES "ORVANE_RELEASE=ON, but these credentials still hold their development")
    message(FATAL_ERROR "${label}: the configure failed for another reason:\n${text}")
  endif()
  set(found "")
  foreach(name IN LISTS credentials)
    string(FIND "${text}" "  ${name}\n" at)
    if(NOT at EQUAL -1)
      list(APPEND found ${name})
    endif()
  endforeach()
  expect_names(${label} refusal "${found}" "${named}")
  file(REMOVE_RECURSE ${tree})
endfunction()

# The timestamp settings key is no longer in the widely included settings header.
file(READ ${SOURCE_DIR}/internal/base/build_settings.h.in shared)
if(shared MATCHES "TIMESTAMP_SETTINGS_KEY")
  message(FATAL_ERROR "build_settings.h.in holds the timestamp settings key")
endif()

expect_warning(warn-all-defaults "${credentials}")
expect_warning(warn-none "" ${deployment})
expect_refusal(all-defaults "${credentials}")
# Each credential alone left at its default is still warned about and refused, and named alone.
foreach(kept IN LISTS credentials)
  set(settings ${deployment})
  list(FILTER settings EXCLUDE REGEX "^-D${kept}=")
  expect_warning(warn-only-${kept} "${kept}" ${settings})
  expect_refusal(only-${kept} "${kept}" ${settings})
endforeach()
# The development value in another case is still the development value.
set(settings ${deployment})
list(FILTER settings EXCLUDE REGEX "^-DORVANE_MANIFEST_PUBLIC_KEY=")
set(upper -DORVANE_MANIFEST_PUBLIC_KEY=1050436CF993EF1ECFB58930838D2C04A05225765404AB0D17F9DE21DCA87F8F)
expect_warning(warn-upper-case-key ORVANE_MANIFEST_PUBLIC_KEY ${settings} ${upper})
expect_refusal(upper-case-key ORVANE_MANIFEST_PUBLIC_KEY ${settings} ${upper})
message(STATUS "release check: every credential at its default is warned about, refused in a "
               "release, and named; no value is shown")
