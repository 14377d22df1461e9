# The compiled-in deployment values of both programs and the page: CMake cache variables turned
# into one generated header (target `deployment_values`, #include "deployment.h") and the JSON
# file the page's build reads (`EMBERVALE_DEPLOYMENT_JSON`), so the two cannot disagree. Empty
# means the default of this build kind: placeholders on the .invalid domain (the game server on a
# documentation address), or loopback with EMBERVALE_TEST_ENDPOINTS. Release builds read none of
# them at run time.
set(EMBERVALE_VENDOR_BASE_URL "" CACHE STRING "Vendor web host, no trailing slash")
set(EMBERVALE_APP_IDENTIFIER "" CACHE STRING "Reverse-DNS application identifier")
set(EMBERVALE_UPDATE_ENDPOINT "" CACHE STRING "URL of the self-update manifest")
set(EMBERVALE_UPDATE_PUBKEY "" CACHE STRING "Base64 of the minisign public-key file that signs self-updates")
set(EMBERVALE_VOICE_SERVER_HOST "" CACHE STRING "Host of the voice server")
set(EMBERVALE_VOICE_CERT_SHA256 "" CACHE STRING
    "SHA-256 of the voice server's certificate in DER form, 64 hexadecimal digits")
set(EMBERVALE_GAME_SERVER_IP "" CACHE STRING "IPv4 address of the game server")
set(EMBERVALE_MASTER_BASE_URL "" CACHE STRING "Master server and community site, no path, no trailing slash")
set(EMBERVALE_DISCORD_INVITE_URL "" CACHE STRING "The community's Discord invitation link")

# A key of all zeros: obviously no operator's key.
set(placeholder_pubkey "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDAwMDAwMDAwMDAwMDAwMDAKUldRQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUEK")
if(EMBERVALE_TEST_ENDPOINTS)
  set(default_vendor_base_url "http://127.0.0.1:38917")
  set(default_voice_server_host "127.0.0.1")
  set(default_master_base_url "http://127.0.0.1:38917")
else()
  set(default_vendor_base_url "https://vendor.embervale.invalid")
  set(default_voice_server_host "voice.embervale.invalid")
  set(default_master_base_url "https://master.brannoc-embervale.invalid")
endif()

# Test builds pin a certificate made here once per build folder; the voice server fixture of the
# tests serves it (EMBERVALE_TEST_VOICE_CERT and EMBERVALE_TEST_VOICE_KEY).
if(EMBERVALE_TEST_ENDPOINTS)
  set(test_voice_dir ${CMAKE_BINARY_DIR}/test-voice-server)
  set(EMBERVALE_TEST_VOICE_CERT ${test_voice_dir}/cert.pem)
  set(EMBERVALE_TEST_VOICE_KEY ${test_voice_dir}/key.pem)
  find_program(OPENSSL_PROGRAM openssl REQUIRED)
  if(NOT EXISTS ${EMBERVALE_TEST_VOICE_CERT})
    file(MAKE_DIRECTORY ${test_voice_dir})
    execute_process(
      COMMAND ${OPENSSL_PROGRAM} req -x509 -newkey rsa:2048 -nodes -days 3650 -subj /CN=embervale-test-voice
              -keyout ${EMBERVALE_TEST_VOICE_KEY} -out ${EMBERVALE_TEST_VOICE_CERT}
      RESULT_VARIABLE openssl_status OUTPUT_QUIET ERROR_QUIET)
    if(NOT openssl_status EQUAL 0)
      message(FATAL_ERROR "openssl could not make the test voice server's certificate")
    endif()
  endif()
  execute_process(COMMAND ${OPENSSL_PROGRAM} x509 -in ${EMBERVALE_TEST_VOICE_CERT} -outform DER
                          -out ${test_voice_dir}/cert.der RESULT_VARIABLE openssl_status)
  if(NOT openssl_status EQUAL 0)
    message(FATAL_ERROR "openssl could not read ${EMBERVALE_TEST_VOICE_CERT}")
  endif()
  file(SHA256 ${test_voice_dir}/cert.der default_voice_cert_sha256)
else()
  # All zeros: obviously no operator's certificate.
  string(REPEAT "0" 64 default_voice_cert_sha256)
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
pick_value(deployment_voice_cert_sha256 EMBERVALE_VOICE_CERT_SHA256 "${default_voice_cert_sha256}")
string(TOLOWER "${deployment_voice_cert_sha256}" deployment_voice_cert_sha256)
pick_value(deployment_game_server_ip EMBERVALE_GAME_SERVER_IP "203.0.113.10")
pick_value(deployment_master_base_url EMBERVALE_MASTER_BASE_URL "${default_master_base_url}")
pick_value(deployment_discord_invite_url EMBERVALE_DISCORD_INVITE_URL "https://discord.brannoc-embervale.invalid/invite")

if(deployment_vendor_base_url MATCHES "/$")
  message(FATAL_ERROR "EMBERVALE_VENDOR_BASE_URL must not end with /: ${deployment_vendor_base_url}")
endif()
if(NOT deployment_master_base_url MATCHES "^https?://[^/]+$")
  message(FATAL_ERROR "EMBERVALE_MASTER_BASE_URL must be a scheme and host only: ${deployment_master_base_url}")
endif()
if(NOT deployment_game_server_ip MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "EMBERVALE_GAME_SERVER_IP must be a dotted IPv4 address: ${deployment_game_server_ip}")
endif()
if(NOT EMBERVALE_TEST_ENDPOINTS AND NOT deployment_update_endpoint MATCHES "^https://")
  message(FATAL_ERROR "EMBERVALE_UPDATE_ENDPOINT must be an https:// address: ${deployment_update_endpoint}")
endif()
string(LENGTH "${deployment_update_pubkey}" pubkey_length)
if(NOT pubkey_length EQUAL 152)
  message(FATAL_ERROR "EMBERVALE_UPDATE_PUBKEY must be the 152-character base64 of a minisign public-key file")
endif()
if(NOT deployment_voice_cert_sha256 MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "EMBERVALE_VOICE_CERT_SHA256 must be 64 hexadecimal digits")
endif()
string(LENGTH "${deployment_voice_cert_sha256}" pin_length)
if(NOT pin_length EQUAL 64)
  message(FATAL_ERROR "EMBERVALE_VOICE_CERT_SHA256 must be 64 hexadecimal digits")
endif()
foreach(value deployment_vendor_base_url deployment_app_identifier deployment_update_endpoint
        deployment_update_pubkey deployment_voice_server_host deployment_game_server_ip
        deployment_master_base_url deployment_discord_invite_url)
  if("${${value}}" MATCHES "[\"\\\\]")
    message(FATAL_ERROR "${value} must not contain quotes or backslashes")
  endif()
endforeach()

configure_file(${CMAKE_CURRENT_LIST_DIR}/deployment.h.in ${CMAKE_BINARY_DIR}/generated/deployment.h @ONLY)
set(EMBERVALE_DEPLOYMENT_JSON ${CMAKE_BINARY_DIR}/generated/deployment.json)
configure_file(${CMAKE_CURRENT_LIST_DIR}/deployment.json.in ${EMBERVALE_DEPLOYMENT_JSON} @ONLY)
add_library(deployment_values INTERFACE)
target_include_directories(deployment_values INTERFACE ${CMAKE_BINARY_DIR}/generated)
