#pragma once
// The first look at every packet read from the TUN device: header checks, the packets
// the engine must not carry, and where the rest goes (the stack for TCP, the session
// table for UDP). Pure functions of the packet bytes and the tunnel's addresses.
#include <cstdint>
#include <optional>
#include <span>

#include "kuvo-common/ip_addr.h"

namespace kuvo_tun {

struct TunAddresses {
  kuvo_common::IpAddr address;             // the tunnel interface's own address
  std::uint8_t prefix = 32;                // its network's prefix length
  std::optional<kuvo_common::IpAddr> dns;  // the DNS address answered inside the tunnel
};

enum class PacketVerdict : std::uint8_t {
  Malformed,  // bad IP header: the buffer is released, not pooled
  Dropped,    // filtered: low TTL, forbidden TCP option, multicast, tunnel network...
  Tcp,
  Udp,
  Other,  // any other protocol, ICMP included
};

struct PacketInfo {
  PacketVerdict verdict = PacketVerdict::Malformed;
  std::uint8_t protocol = 0;
  kuvo_common::IpAddr src, dst;
  std::size_t transport_begin = 0;  // the transport part is [transport_begin, end)
  std::size_t end = 0;
  bool has_ports = false;
  std::uint16_t src_port = 0, dst_port = 0;
  // TCP only: a SYN without ACK whose header fits, i.e. one that asks for a new connection.
  bool opens_connection = false;

  std::size_t transport_size() const { return end - transport_begin; }
};

PacketInfo inspect_tun_packet(std::span<const std::uint8_t> packet, const TunAddresses& tunnel);

// The payload of a UDP datagram (at least 8 transport bytes): from offset 8 up to the
// UDP length field, raised to 8 when below it and cut to the bytes present.
std::span<const std::uint8_t> udp_payload(std::span<const std::uint8_t> packet, const PacketInfo& info);

}  // namespace kuvo_tun
