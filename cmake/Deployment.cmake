# The compiled-in deployment values of both programs: CMake cache variables turned into one
# generated header (target `deployment_values`, #include "deployment.h"). Empty means the default
# of this build kind: placeholders on the .invalid domain, or loopback with
# EMBERVALE_TEST_ENDPOINTS. Release builds read none of them at run time.
set(EMBERVALE_VENDOR_BASE_URL "" CACHE STRING "Vendor web host, no trailing slash")
set(EMBERVALE_APP_IDENTIFIER "" CACHE STRING "Reverse-DNS application identifier")
set(EMBERVALE_UPDATE_ENDPOINT "" CACHE STRING "URL of the self-update manifest")
set(EMBERVALE_UPDATE_PUBKEY "" CACHE STRING "Base64 of the minisign public-key file that signs self-updates")
set(EMBERVALE_VOICE_SERVER_HOST "" CACHE STRING "Host of the voice server")

# A key of all zeros: obviously no operator's key.
set(placeholder_pubkey "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDAwMDAwMDAwMDAwMDAwMDAKUldRQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUEK")
if(EMBERVALE_TEST_ENDPOINTS)
  set(default_vendor_base_url "http://127.0.0.1:38917")
  set(default_voice_server_host "127.0.0.1")
else()
  set(default_vendor_base_url "https://vendor.embervale.invalid")
  set(default_voice_server_host "voice.embervale.invalid")
endif()

macro(pick_value out cache default)
  if("${${cache}}" STREQUAL "")
    set(${out} "${default}")
  else()
    set(${out} "${${cache}}")
  endif()
endmacro()
pick_value(deployment_vendor_base_url EMBERVALE_VENDOR_BASE_URL "${default_vendor_base_url}")
pick_value(deployment_app_identifier EMBERVALE_APP_IDENTIFIER "com.brannoc.embervale.launcher")
pick_value(deployment_update_endpoint EMBERVALE_UPDATE_ENDPOINT "${deployment_vendor_base_url}/embervale/launcher/latest.json")
set(default_update_pubkey "${placeholder_pubkey}")
# Test builds sign their update fixtures with a throw-away key pair made here, in the build
# folder (never in the sources): the public key is compiled in, tests sign with
# <build>/test-update-key/update.key.
if(EMBERVALE_TEST_ENDPOINTS AND "${EMBERVALE_UPDATE_PUBKEY}" STREQUAL "")
  set(test_key_dir ${CMAKE_BINARY_DIR}/test-update-key)
  if(NOT EXISTS ${test_key_dir}/update.pub)
    find_program(MINISIGN_EXECUTABLE minisign REQUIRED)
    file(MAKE_DIRECTORY ${test_key_dir})
    execute_process(COMMAND ${MINISIGN_EXECUTABLE} -G -W -f -p ${test_key_dir}/update.pub -s ${test_key_dir}/update.key
      RESULT_VARIABLE keygen_result OUTPUT_QUIET ERROR_QUIET)
    if(NOT keygen_result EQUAL 0)
      message(FATAL_ERROR "minisign could not make the test update key pair in ${test_key_dir}")
    endif()
  endif()
  execute_process(COMMAND base64 -w0 ${test_key_dir}/update.pub OUTPUT_VARIABLE default_update_pubkey
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endif()
pick_value(deployment_update_pubkey EMBERVALE_UPDATE_PUBKEY "${default_update_pubkey}")
pick_value(deployment_voice_server_host EMBERVALE_VOICE_SERVER_HOST "${default_voice_server_host}")

if(deployment_vendor_base_url MATCHES "/$")
  message(FATAL_ERROR "EMBERVALE_VENDOR_BASE_URL must not end with /: ${deployment_vendor_base_url}")
endif()
if(NOT EMBERVALE_TEST_ENDPOINTS AND NOT deployment_update_endpoint MATCHES "^https://")
  message(FATAL_ERROR "EMBERVALE_UPDATE_ENDPOINT must be an https:// address: ${deployment_update_endpoint}")
endif()
string(LENGTH "${deployment_update_pubkey}" pubkey_length)
if(NOT pubkey_length EQUAL 152)
  message(FATAL_ERROR "EMBERVALE_UPDATE_PUBKEY must be the 152-character base64 of a minisign public-key file")
endif()
foreach(value deployment_vendor_base_url deployment_app_identifier deployment_update_endpoint
        deployment_update_pubkey deployment_voice_server_host)
  if("${${value}}" MATCHES "[\"\\\\]")
    message(FATAL_ERROR "${value} must not contain quotes or backslashes")
  endif()
endforeach()

configure_file(${CMAKE_CURRENT_LIST_DIR}/deployment.h.in ${CMAKE_BINARY_DIR}/generated/deployment.h @ONLY)
add_library(deployment_values INTERFACE)
target_include_directories(deployment_values INTERFACE ${CMAKE_BINARY_DIR}/generated)
