// An HTTP request head as the first chunk of a flow.
#include <cstddef>
#include <cstdint>
#include <span>

#include "kuvo-net/router/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto sniff = kuvo_net::sniff_http(std::span(data, size));
  if (sniff.name && sniff.name->empty()) __builtin_trap();
  return 0;
}
