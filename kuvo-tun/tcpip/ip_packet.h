#pragma once
// IPv4 and IPv6 headers as views over the packet bytes plus one representation that
// the stack works on. Only what a TCP endpoint needs: no fragments, no options
// beyond skipping them.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "kuvo-common/ip_addr.h"
#include "kuvo-tun/tcpip/parse_error.h"

namespace kuvo_tun::tcpip {

inline constexpr std::uint8_t kProtocolTcp = 6;
inline constexpr std::uint8_t kProtocolUdp = 17;
inline constexpr std::size_t kIpv4HeaderLen = 20;
inline constexpr std::size_t kIpv6HeaderLen = 40;
// Every packet the stack emits: RFC 1122 suggests 64 as the default TTL, and
// path-MTU discovery is not done, so IPv4 goes out with DF set as the kernel does.
inline constexpr std::uint8_t kDefaultHopLimit = 64;

// A checked view over an IPv4 packet: the header length and total length fit.
class Ipv4Packet {
 public:
  static std::expected<Ipv4Packet, ParseError> check(std::span<const std::uint8_t> bytes);

  std::size_t header_len() const { return std::size_t{bytes_[0] & 0x0fu} * 4; }
  std::uint16_t total_len() const;
  bool more_fragments() const { return (bytes_[6] & 0x20) != 0; }
  std::uint16_t fragment_offset() const;
  std::uint8_t ttl() const { return bytes_[8]; }
  std::uint8_t protocol() const { return bytes_[9]; }
  kuvo_common::IpAddr src() const;
  kuvo_common::IpAddr dst() const;
  bool checksum_ok() const;
  std::span<const std::uint8_t> payload() const;

 private:
  explicit Ipv4Packet(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::span<const std::uint8_t> bytes_;
};

// A checked view over an IPv6 packet: the fixed header and the payload length fit.
class Ipv6Packet {
 public:
  static std::expected<Ipv6Packet, ParseError> check(std::span<const std::uint8_t> bytes);

  std::uint16_t payload_len() const;
  std::uint8_t next_header() const { return bytes_[6]; }
  std::uint8_t hop_limit() const { return bytes_[7]; }
  kuvo_common::IpAddr src() const;
  kuvo_common::IpAddr dst() const;
  // The bytes after the fixed header (extension headers included).
  std::span<const std::uint8_t> payload() const;

 private:
  explicit Ipv6Packet(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::span<const std::uint8_t> bytes_;
};

struct IpRepr {
  kuvo_common::IpAddr src;
  kuvo_common::IpAddr dst;
  std::uint8_t protocol = 0;
  std::uint8_t hop_limit = kDefaultHopLimit;
  std::span<const std::uint8_t> payload;  // the upper-layer bytes

  // Validates the header (IPv4 checksum included), refuses fragments and walks the
  // IPv6 hop-by-hop, routing and destination-options headers to the upper layer.
  static std::expected<IpRepr, ParseError> parse(std::span<const std::uint8_t> packet);

  static std::size_t header_len(const kuvo_common::IpAddr& family) {
    return family.is_v4() ? kIpv4HeaderLen : kIpv6HeaderLen;
  }
  // Writes the header for `payload_len` bytes of upper-layer data in front of them.
  // `out` must hold header_len(src) bytes.
  static void emit_header(std::span<std::uint8_t> out, const kuvo_common::IpAddr& src,
                          const kuvo_common::IpAddr& dst, std::uint8_t protocol, std::size_t payload_len);
};

}  // namespace kuvo_tun::tcpip
