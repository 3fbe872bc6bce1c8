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

if(KUVO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC's flow analysis gives false "may be used uninitialized" reports on ASan-
    # instrumented code (optional<> of moved records, coroutine frames); the normal
    # build keeps the warning as an error.
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  add_link_options(-fsanitize=address,undefined)
endif()

if(KUVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KUVO_FUZZ needs clang (configure with CXX=clang++-19)")
  endif()
  # Every library is instrumented for coverage; only fuzz targets link the fuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
