# Project-wide compile flags: warnings, switch exhaustiveness and the sanitizer build.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Werror=switch)
if(EMBERVALE_WERROR)
  add_compile_options(-Werror)
  # GCC 12 reports std::string appends inlined at -O2 and above as overlapping copies (a known
  # false positive of its -Wrestrict); keep it a warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-error=restrict)
  endif()
endif()
if(EMBERVALE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(EMBERVALE_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
# Sources hold UTF-8 texts (em dashes, Spanish accents).
add_compile_options(-finput-charset=UTF-8 -fexec-charset=UTF-8)

# Adds a GoogleTest executable and registers its cases with CTest; ENVIRONMENT sets variables
# ("NAME=value") for every case, and RESOURCE_LOCK names what its cases share outside the process,
# so that they run one at a time.
function(embervale_add_test name)
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  if(TARGET GTest::gmock)
    target_link_libraries(${name} PRIVATE GTest::gmock)
  endif()
  set(properties)
  if(ARG_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  # Cases are labelled with the executable's name, so that a preset can pick whole test programs.
  if(WIN32)
    # Static, so that wine needs no MinGW run-time DLLs beside the executable; the cases are
    # listed when ctest runs, under the emulator.
    target_link_options(${name} PRIVATE -static)
    embervale_windows_manifest(${name})
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 120 LABELS ${name} ${properties})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS ${name} ${properties})
  endif()
endfunction()
