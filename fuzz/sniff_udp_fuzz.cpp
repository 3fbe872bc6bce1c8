// The first datagram of a UDP flow: the QUIC Initial and DNS query checks.
#include <cstddef>
#include <cstdint>
#include <span>

#include "kuvo-net/router/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span datagram(data, size);
  (void)kuvo_net::looks_like_quic_initial(datagram);
  (void)kuvo_net::looks_like_dns_query(datagram);
  (void)kuvo_net::sniff_udp_datagram(datagram);
  return 0;
}
