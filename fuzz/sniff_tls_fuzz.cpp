// A TLS ClientHello as the first chunk of a flow: every read must stay in the chunk.
#include <cstddef>
#include <cstdint>
#include <span>

#include "kuvo-net/router/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto sniff = kuvo_net::sniff_tls(std::span(data, size));
  if (sniff.name && sniff.name->find('.') == std::string::npos) __builtin_trap();
  return 0;
}
