#pragma once
// The few packets the engine writes to the TUN device itself, without the user-space
// stack: UDP reply datagrams and ICMP port-unreachable refusals. Each
// builder fills the given buffer with one complete packet, checksums included, or
// leaves it empty and returns false when the packet cannot be built.
#include <cstdint>
#include <vector>

#include "kuvo-common/ip_addr.h"

namespace kuvo_tun {

// Room reserved at the start for the stack loop's reply build buffer.
inline constexpr std::size_t kReplyBuildCapacity = 65536;
// Largest payloads that still fit one datagram.
inline constexpr std::size_t kMaxUdpPayloadV4 = 65507;
inline constexpr std::size_t kMaxUdpPayloadV6 = 65527;

// A UDP datagram from `src` to `dst` (the application). Both addresses of one family.
bool build_udp_reply(std::vector<std::uint8_t>& out, const kuvo_common::SocketAddr& src,
                     const kuvo_common::SocketAddr& dst, const std::uint8_t* payload, std::size_t length);

// ICMP port unreachable from `remote` (the address the application tried) to `app`,
// quoting the application's UDP datagram header rebuilt from the addresses. IPv4 only.
bool build_icmp_refusal(std::vector<std::uint8_t>& out, const kuvo_common::SocketAddr& remote,
                        const kuvo_common::SocketAddr& app);

}  // namespace kuvo_tun
