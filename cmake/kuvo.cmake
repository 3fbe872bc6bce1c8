# Helpers that give every directory the same shape: one library, tests beside it.

# Precompiled headers: asio, the coroutine kit's headers and fmt dominate compile time,
# so every library and test target reuses one precompiled header (kuvo_pch in
# kuvo-common/runtime; tests: kuvo_test_pch, which adds GoogleTest). A target that
# reuses it takes the same compile definitions as the header was built with.
# The service, the client and what they share never link asio: a directory that sets
# KUVO_NO_ENGINE_PCH gives its targets no precompiled header, since kuvo_pch carries
# asio's implementation.
function(kuvo_use_pch name pch)
  if(KUVO_NO_ENGINE_PCH)
    return()
  endif()
  target_link_libraries(${name} PRIVATE kuvo_pch)
  target_precompile_headers(${name} REUSE_FROM ${pch})
endfunction()

# Unity batches: each unit of the coroutine-heavy libraries spends most of its compile
# time instantiating the same asio, coroutine and fmt templates, so UNITY compiles
# several units as one. Eight a batch shares the templates while keeping parallel jobs
# and each compiler's memory bounded. The units of a batch must not define the same
# names at file scope. GCC counts an included unit as a header and then reports the
# unit's own local types inside coroutine frames, hence -Wno-subobject-linkage.
function(kuvo_unity name)
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# kuvo_library(NAME SOURCES ... [DEPS ...] [NO_PCH] [UNITY])
# The include root is the repository root, so headers are named by their path:
# #include "kuvo-common/varint.h". UNITY compiles the units in batches of eight.
function(kuvo_library name)
  cmake_parse_arguments(ARG "PCH;NO_PCH;UNITY" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${KUVO_GENERATED_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(NOT ARG_NO_PCH)
    kuvo_use_pch(${name} kuvo_pch)
  endif()
  if(ARG_UNITY)
    kuvo_unity(${name})
  endif()
endfunction()

# Test units are compiled at -O1 in the optimised builds: GCC spends a third less time
# on their coroutine and GoogleTest templates, while the product code they link stays
# at -O2. kuvo_test_pch is compiled the same way, since a precompiled header is only
# used by units with the same optimisation.
function(kuvo_test_optimisation name)
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
endfunction()

# kuvo_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [NO_PCH] [UNITY])
# One test program; each GoogleTest case becomes a CTest test carrying the labels
# (unit, netns, e2e, ui, slow). Discovery happens when tests run, not at build time.
# UNITY compiles the program's units in batches of eight (kuvo_unity): each test unit
# alone spends most of its time instantiating the same asio, coroutine and GoogleTest
# templates. The units of a batch must not define the same names at file scope.
function(kuvo_test name)
  cmake_parse_arguments(ARG "PCH;NO_PCH;UNITY" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT KUVO_TESTS)
    return()
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(KUVO_UNIT_TESTS_ONLY AND NOT "unit" IN_LIST ARG_LABELS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  # Not position-independent (the compiler's default PIE stays): the test units share
  # one precompiled header with kuvo_test_pch, which is compiled the same way.
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
                                           POSITION_INDEPENDENT_CODE OFF)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  kuvo_test_optimisation(${name})
  if(NOT ARG_NO_PCH)
    kuvo_use_pch(${name} kuvo_test_pch)
  endif()
  if(ARG_UNITY)
    kuvo_unity(${name})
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

# The precompiled headers, made before any target reuses them: kuvo_pch (the engine's
# heavy headers, kuvo-common/runtime/pch.h) and, with tests, kuvo_test_pch (GoogleTest
# too). kuvo_pch also holds asio's implementation, compiled once: the header's static
# objects need it in every program that includes it.
function(kuvo_pch_targets)
  set(header ${PROJECT_SOURCE_DIR}/kuvo-common/runtime/pch.h)
  set(asio_impl ${PROJECT_SOURCE_DIR}/kuvo-common/runtime/asio_impl.cpp)
  set(source ${KUVO_GENERATED_DIR}/kuvo_pch.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Precompiled headers are built from this empty unit.\n")
  add_library(kuvo_pch STATIC ${source} ${asio_impl})
  target_link_libraries(kuvo_pch PUBLIC kuvo_asio_headers fmt::fmt)
  target_include_directories(kuvo_pch PUBLIC ${PROJECT_SOURCE_DIR} ${KUVO_GENERATED_DIR})
  target_precompile_headers(kuvo_pch PRIVATE ${header})
  # asio's implementation must see its own configuration first, not the shared header.
  set_source_files_properties(${asio_impl} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  if(KUVO_TESTS)
    add_library(kuvo_test_pch STATIC ${source})
    set_target_properties(kuvo_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_link_libraries(kuvo_test_pch PUBLIC kuvo_pch GTest::gtest GTest::gmock)
    target_precompile_headers(kuvo_test_pch PRIVATE ${header} <gtest/gtest.h> <gmock/gmock.h>)
    kuvo_test_optimisation(kuvo_test_pch)
  endif()
endfunction()
