include(GoogleTest)

# Every test program runs through this launcher: fresh private folders per run, loopback only, the
# sanitizers' settings (see the script). So `ctest` alone, in any build folder, runs the tests as CI does.
set(QUILLORA_TEST_LAUNCHER /bin/sh ${CMAKE_SOURCE_DIR}/cmake/run-test-privately.sh)

# The heavy headers that most tests include, compiled once and reused by every test program.
# Every test links the same libraries as this target, so the precompiled header stays valid for all.
set(QUILLORA_TEST_COMMON_LIBS GTest::gtest GTest::gmock GTest::gtest_main
  nlohmann_json::nlohmann_json PkgConfig::HTTPLIB spdlog::spdlog Threads::Threads)
file(WRITE ${CMAKE_BINARY_DIR}/quillora_test_pch.cpp "// Carries the precompiled header of the tests.\n")
add_library(quillora_test_pch STATIC ${CMAKE_BINARY_DIR}/quillora_test_pch.cpp)
target_link_libraries(quillora_test_pch PUBLIC ${QUILLORA_TEST_COMMON_LIBS})
# Qt requires position-independent code, so every test is built with -fPIC to match this header.
target_compile_options(quillora_test_pch PUBLIC -fPIC)
target_precompile_headers(quillora_test_pch PRIVATE
  <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <httplib.h> <spdlog/spdlog.h>
  <chrono> <filesystem> <functional> <map> <memory> <mutex> <optional> <string> <thread> <vector>)

# quillora_add_gtest(<name> SOURCES <files...> LIBS <targets...> [ENVIRONMENT <VAR=value...>]
#                   [LABELS <labels...>] [RESOURCE_LOCK <locks...>] [TIMEOUT <seconds>]
#                   [SHELL_SCRIPT_SUBJECT])
# One GoogleTest executable; its cases are listed at test time so a sanitizer build does not run them while building.
# SHELL_SCRIPT_SUBJECT: what the test exercises is a shell script, so a sanitizer build of its driver
# adds nothing but minutes; such a test is built and run only without sanitizers.
# TIMEOUT: the limit of one case, 300 s unless given.
function(quillora_add_gtest name)
  cmake_parse_arguments(ARG "SHELL_SCRIPT_SUBJECT" "TIMEOUT" "SOURCES;LIBS;ENVIRONMENT;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if((QUILLORA_SANITIZE_THREAD AND NOT name IN_LIST QUILLORA_THREADED_TESTS)
     OR (ARG_SHELL_SCRIPT_SUBJECT AND (QUILLORA_SANITIZE OR QUILLORA_SANITIZE_THREAD)))
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY QUILLORA_TEST_TARGETS ${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} ${QUILLORA_TEST_COMMON_LIBS})
  # GCC 12 reports false bounds and overflow errors inside libstdc++'s string code at -O2.
  target_compile_options(${name} PRIVATE -fPIC -Wno-array-bounds -Wno-stringop-overflow -Wno-restrict)
  target_precompile_headers(${name} REUSE_FROM quillora_test_pch)
  target_compile_definitions(${name} PRIVATE
    QUILLORA_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data"
    QUILLORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QUILLORA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # Discovered tests take their properties as one flat list, which would split a list value, so
  # the environment goes through `cmake -E env` and a test takes at most one label and lock.
  # The emulator also runs the listing of the cases.
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # A case still running shortly before its limit writes its threads' stacks into its output.
  math(EXPR stacks_after "${ARG_TIMEOUT} - 45")
  set(launcher ${QUILLORA_TEST_LAUNCHER} --stacks-after ${stacks_after})
  if(ARG_ENVIRONMENT)
    list(APPEND launcher ${CMAKE_COMMAND} -E env ${ARG_ENVIRONMENT})
  endif()
  set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${launcher})
  set(properties TIMEOUT ${ARG_TIMEOUT})
  foreach(property LABELS RESOURCE_LOCK)
    list(LENGTH ARG_${property} count)
    if(count GREATER 1)
      message(FATAL_ERROR "quillora_add_gtest(${name}): give at most one ${property}")
    elseif(count EQUAL 1)
      list(APPEND properties ${property} ${ARG_${property}})
    endif()
  endforeach()
  # Cases are named <executable>.<suite>.<case>, so `ctest -R '^<subsystem>_'` selects a subsystem.
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
endfunction()
