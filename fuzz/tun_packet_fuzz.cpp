// Every packet read from the TUN device goes through this first: the classifier's
// header checks and, for UDP, the payload cut. Whatever it says must stay inside the
// packet, and a UDP payload must lie within the transport part.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kuvo-tun/classifier.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> packet(data, size);
  static const kuvo_tun::TunAddresses tunnels[] = {
      {kuvo_common::IpAddr::v4(172, 25, 213, 1), 30, kuvo_common::IpAddr::v4(172, 25, 213, 2)},
      {*kuvo_common::IpAddr::parse("fd00:201::1"), 64, *kuvo_common::IpAddr::parse("fd00:201::2")},
  };
  for (const auto& tunnel : tunnels) {
    const kuvo_tun::PacketInfo info = kuvo_tun::inspect_tun_packet(packet, tunnel);
    if (info.verdict == kuvo_tun::PacketVerdict::Malformed) continue;
    if (info.transport_begin > info.end || info.end > size) std::abort();
    if (info.verdict != kuvo_tun::PacketVerdict::Udp || info.transport_size() < 8) continue;
    const auto payload = kuvo_tun::udp_payload(packet, info);
    if (payload.data() < data + info.transport_begin + 8 || payload.data() + payload.size() > data + info.end)
      std::abort();
  }
  return 0;
}
