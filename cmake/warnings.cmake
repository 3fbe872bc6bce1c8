# Compiler flags shared by every target of the project.
add_compile_options(-Wall -Wextra -Wpedantic -Wnon-virtual-dtor $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>)
if(KUVO_WERROR)
  add_compile_options(-Werror)
endif()

if(KUVO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(KUVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KUVO_FUZZ needs clang (configure with CXX=clang++-16)")
  endif()
  # libstdc++ 12 offers std::expected only at the C++20 concepts level. Clang 16 has the
  # feature it needs (conditionally trivial special members) but still reports the
  # older level, so state the level it actually meets.
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L)
  # asio 1.22 looks for clang's old experimental coroutines only; clang 16 has the
  # standard ones, which asio already finds through <coroutine>.
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1)
  # Every library is instrumented for coverage; only fuzz targets link the fuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
