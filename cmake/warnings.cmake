# Compiler flags shared by every target of the project.
add_compile_options(-Wall -Wextra -Wpedantic -Wnon-virtual-dtor)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # -Wrestrict: GCC 12 reports overlapping memcpy inside std::string concatenation at
  # -O3, a known false positive of its inliner.
  add_compile_options(-Wshadow=local -Wno-restrict)
endif()
if(KUVO_WERROR)
  add_compile_options(-Werror)
endif()

# One sanitized build serves the sanitized unit tests and the fuzz targets: ASan and
# UBSan everywhere, and with KUVO_FUZZ libFuzzer's coverage hooks too.
if(KUVO_SANITIZE OR KUVO_FUZZ)
  set(KUVO_SANITIZERS address,undefined)
  add_compile_options(-fsanitize=${KUVO_SANITIZERS} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${KUVO_SANITIZERS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC's flow analysis gives false "may be used uninitialized" reports on ASan-
    # instrumented code (optional<> of moved records, coroutine frames); the normal
    # build keeps the warning as an error.
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()

if(KUVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KUVO_FUZZ needs clang (configure with CXX=clang++-19)")
  endif()
  # Every library is instrumented for coverage; only fuzz targets link the fuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
