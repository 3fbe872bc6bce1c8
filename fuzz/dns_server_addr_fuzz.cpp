// Any text: parse_dns_server_addr gives an address or nothing; an address it gives
// reads back the same from its own text form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kuvo-net/dns/server_addr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto addr = kuvo_net::dns::parse_dns_server_addr(text);
  if (!addr) return 0;
  const auto back = kuvo_net::dns::parse_dns_server_addr(addr->to_string());
  if (!back || *back != *addr) std::abort();
  return 0;
}
