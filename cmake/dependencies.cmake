# Every library comes from Debian packages (scripts/install-deps); nothing is downloaded.
find_package(Threads REQUIRED)
# -pthread for every unit: some packages' flags (re2's) bring it to the units that use
# them, and a precompiled header is only usable by units compiled with the same setting.
add_compile_options(-pthread)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(ZLIB REQUIRED)
# OpenSSL is for the service and the client only; the engine links BoringSSL.
find_package(OpenSSL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
if(KUVO_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KUVO_BENCH)
  find_package(benchmark REQUIRED)
endif()

# BoringSSL as Debian ships it for Android tools: headers under /usr/include/android,
# libraries in the android subfolder of the multiarch library directory. The engine
# links it with an rpath and never links OpenSSL.
set(KUVO_BORINGSSL_LIBDIR "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android")
add_library(kuvo_boringssl INTERFACE)
target_include_directories(kuvo_boringssl SYSTEM INTERFACE /usr/include/android)
target_link_libraries(kuvo_boringssl INTERFACE
  ${KUVO_BORINGSSL_LIBDIR}/libssl.so.0 ${KUVO_BORINGSSL_LIBDIR}/libcrypto.so.0)
target_link_options(kuvo_boringssl INTERFACE "LINKER:-rpath,${KUVO_BORINGSSL_LIBDIR}")
add_library(kuvo::boringssl ALIAS kuvo_boringssl)

# Standalone asio with its implementation compiled once (kuvo-common/runtime/asio_impl.cpp).
# ASIO_DISABLE_STD_ALIGNED_ALLOC: asio picks aligned_alloc or operator new by whether a
# standard header came before its own, so files with different include orders would
# allocate one way and free the other; fixing the choice keeps every file the same.
add_library(kuvo_asio_headers INTERFACE)
target_compile_definitions(kuvo_asio_headers INTERFACE
  ASIO_STANDALONE ASIO_SEPARATE_COMPILATION ASIO_NO_DEPRECATED ASIO_NO_TS_EXECUTORS
  ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(kuvo_asio_headers INTERFACE Threads::Threads)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # asio 1.22 detects C++20 coroutines only for GCC and MSVC.
  target_compile_definitions(kuvo_asio_headers INTERFACE ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()
