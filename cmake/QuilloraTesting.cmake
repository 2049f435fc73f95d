include(GoogleTest)

# quillora_add_gtest(<name> SOURCES <files...> LIBS <targets...> [ENVIRONMENT <VAR=value...>]
#                   [LABELS <labels...>] [RESOURCE_LOCK <locks...>])
# One GoogleTest executable; its cases are listed at test time so a sanitizer build does not run them while building.
function(quillora_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;ENVIRONMENT;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QUILLORA_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data"
    QUILLORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QUILLORA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(properties TIMEOUT 300)
  foreach(property ENVIRONMENT LABELS RESOURCE_LOCK)
    if(ARG_${property})
      # A list value must reach the discovered tests as one property value.
      string(REPLACE ";" "\\;" value "${ARG_${property}}")
      list(APPEND properties ${property} "${value}")
    endif()
  endforeach()
  # Cases are named <executable>.<suite>.<case>, so `ctest -R '^<subsystem>_'` selects a subsystem.
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
endfunction()
