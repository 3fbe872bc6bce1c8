# Helpers that give every directory the same shape: one library, tests beside it.

# kuvo_library(NAME SOURCES ... [DEPS ...] [PCH])
# The include root is the repository root, so headers are named by their path:
# #include "kuvo-common/varint.h".
function(kuvo_library name)
  cmake_parse_arguments(ARG "PCH" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${KUVO_GENERATED_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(ARG_PCH)
    target_precompile_headers(${name} REUSE_FROM kuvo_pch)
  endif()
endfunction()

# kuvo_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [PCH])
# One test program; each GoogleTest case becomes a CTest test carrying the labels
# (unit, netns, e2e, ui, slow). Discovery happens when tests run, not at build time.
function(kuvo_test name)
  cmake_parse_arguments(ARG "PCH" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT KUVO_TESTS)
    return()
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(ARG_PCH)
    target_precompile_headers(${name} REUSE_FROM kuvo_pch)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${ARG_LABELS}"
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
endfunction()

# kuvo_fuzz(NAME SOURCE [DEPS ...]): a libFuzzer target with its seed corpus in
# fuzz/corpus/NAME.
function(kuvo_fuzz name source)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${source})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
