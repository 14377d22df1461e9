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
pick_value(deployment_update_pubkey EMBERVALE_UPDATE_PUBKEY "${placeholder_pubkey}")
pick_value(deployment_voice_server_host EMBERVALE_VOICE_SERVER_HOST "${default_voice_server_host}")

if(deployment_vendor_base_url MATCHES "/$")
  message(FATAL_ERROR "EMBERVALE_VENDOR_BASE_URL must not end with /: ${deployment_vendor_base_url}")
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

# The page's package carries the same version as the project.
foreach(package launcher/frontend/package.json launcher/frontend/package-lock.json)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${package})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${package})
    file(READ ${PROJECT_SOURCE_DIR}/${package} package_text)
    string(JSON package_version GET "${package_text}" version)
    if(NOT package_version STREQUAL PROJECT_VERSION)
      message(FATAL_ERROR "${package} has version ${package_version}; the project (CMakeLists.txt) has ${PROJECT_VERSION}")
    endif()
  endif()
endforeach()

configure_file(${CMAKE_CURRENT_LIST_DIR}/deployment.h.in ${CMAKE_BINARY_DIR}/generated/deployment.h @ONLY)
add_library(deployment_values INTERFACE)
target_include_directories(deployment_values INTERFACE ${CMAKE_BINARY_DIR}/generated)
