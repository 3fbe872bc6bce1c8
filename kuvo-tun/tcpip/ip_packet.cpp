/*
 * Turns raw bytes into an IpRepr and writes IP headers for outgoing packets. IpRepr::parse picks
 * the view by the version nibble; Ipv4Packet::check or Ipv6Packet::check proves the lengths once,
 * and the accessors then read fixed offsets without further bounds checks. The views and the
 * resulting payload borrow the caller's bytes, so the packet buffer must outlive them. emit_header
 * works the other way and relies on its caller for the buffer size.
 */
#include "kuvo-tun/tcpip/ip_packet.h"

#include <algorithm>

#include "kuvo-tun/tcpip/checksum.h"

namespace kuvo_tun::tcpip {

using kuvo_common::IpAddr;

// The switch has no default, so compilers that warn about unhandled enumerators can point out a
// new error without a text; a value outside the enum gives "unknown".
std::string_view to_string(ParseError error) {
  switch (error) {
    case ParseError::Truncated: return "truncated";
    case ParseError::BadVersion: return "bad version";
    case ParseError::BadHeaderLength: return "bad header length";
    case ParseError::BadChecksum: return "bad checksum";
    case ParseError::Fragment: return "fragment";
    case ParseError::UnsupportedHeader: return "unsupported header";
    case ParseError::BadOption: return "bad option";
    case ParseError::BadAddress: return "bad address";
    case ParseError::BadPort: return "bad port";
  }
  return "unknown";
}

std::expected<Ipv4Packet, ParseError> Ipv4Packet::check(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kIpv4HeaderLen) return std::unexpected(ParseError::Truncated);
  if (bytes[0] >> 4 != 4) return std::unexpected(ParseError::BadVersion);
  // The low nibble counts 4-byte words: 0x45 gives 5 * 4 = 20 bytes, and the largest value, 15,
  // gives 60.
  const std::size_t ihl = std::size_t{bytes[0] & 0x0fu} * 4;
  if (ihl < kIpv4HeaderLen) return std::unexpected(ParseError::BadHeaderLength);
  const std::size_t total = load_u16(&bytes[2]);
  // Without this, payload() would start beyond the end of the trimmed view.
  if (total < ihl) return std::unexpected(ParseError::BadHeaderLength);
  if (total > bytes.size()) return std::unexpected(ParseError::Truncated);
  // Bytes beyond the total length (link padding) are not part of the packet.
  return Ipv4Packet(bytes.first(total));
}

std::uint16_t Ipv4Packet::total_len() const { return load_u16(&bytes_[2]); }
// The mask drops the three flag bits; the remaining 13 bits count units of 8 bytes, so a value of
// 185 means byte 1480.
std::uint16_t Ipv4Packet::fragment_offset() const { return load_u16(&bytes_[6]) & 0x1fff; }
IpAddr Ipv4Packet::src() const { return IpAddr::v4(load_u32(&bytes_[12])); }
IpAddr Ipv4Packet::dst() const { return IpAddr::v4(load_u32(&bytes_[16])); }
// The sum runs over the header with its stored checksum and any options; an intact header then
// finishes as 0.
bool Ipv4Packet::checksum_ok() const {
  Checksum sum;
  sum.add(bytes_.first(header_len()));
  return sum.finish() == 0;
}
std::span<const std::uint8_t> Ipv4Packet::payload() const { return bytes_.subspan(header_len()); }

std::expected<Ipv6Packet, ParseError> Ipv6Packet::check(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kIpv6HeaderLen) return std::unexpected(ParseError::Truncated);
  if (bytes[0] >> 4 != 6) return std::unexpected(ParseError::BadVersion);
  // Unlike the IPv4 total length, this excludes the fixed header: a value of 1460 needs 1500 bytes
  // in all.
  const std::size_t payload = load_u16(&bytes[4]);
  // A zero payload length with a hop-by-hop jumbo option is not supported: a
  // jumbogram never comes through a TUN device of ordinary MTU.
  if (kIpv6HeaderLen + payload > bytes.size()) return std::unexpected(ParseError::Truncated);
  return Ipv6Packet(bytes.first(kIpv6HeaderLen + payload));
}

std::uint16_t Ipv6Packet::payload_len() const { return load_u16(&bytes_[4]); }
// The source address fills bytes 8 to 23 and the destination bytes 24 to 39, both inside the fixed
// header that check() has required.
IpAddr Ipv6Packet::src() const {
  IpAddr::V6Bytes b;
  std::copy_n(&bytes_[8], 16, b.begin());
  return IpAddr::v6(b);
}
IpAddr Ipv6Packet::dst() const {
  IpAddr::V6Bytes b;
  std::copy_n(&bytes_[24], 16, b.begin());
  return IpAddr::v6(b);
}
std::span<const std::uint8_t> Ipv6Packet::payload() const { return bytes_.subspan(kIpv6HeaderLen); }

namespace {

// IPv6 extension headers that may precede TCP and share the generic
// (next header, length in 8-byte units beyond the first 8) layout.
constexpr std::uint8_t kHopByHop = 0;
constexpr std::uint8_t kRouting = 43;
// Listed so that parse can refuse it; it is tested before the length step, whose layout it does
// not share.
constexpr std::uint8_t kFragment = 44;
constexpr std::uint8_t kDestinationOptions = 60;
// A chain longer than this is not something a host sends; stop walking.
constexpr int kMaxExtensionHeaders = 8;

}  // namespace

std::expected<IpRepr, ParseError> IpRepr::parse(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return std::unexpected(ParseError::Truncated);
  const int version = packet[0] >> 4;
  IpRepr repr;
  if (version == 4) {
    auto v4 = Ipv4Packet::check(packet);
    if (!v4) return std::unexpected(v4.error());
    if (!v4->checksum_ok()) return std::unexpected(ParseError::BadChecksum);
    // Both tests are needed: a first fragment has offset 0 but more to follow, while a last one
    // has the flag clear and a nonzero offset.
    if (v4->more_fragments() || v4->fragment_offset() != 0) return std::unexpected(ParseError::Fragment);
    repr.src = v4->src();
    repr.dst = v4->dst();
    repr.protocol = v4->protocol();
    repr.hop_limit = v4->ttl();
    repr.payload = v4->payload();
    return repr;
  }
  if (version == 6) {
    auto v6 = Ipv6Packet::check(packet);
    if (!v6) return std::unexpected(v6.error());
    repr.src = v6->src();
    repr.dst = v6->dst();
    repr.hop_limit = v6->hop_limit();
    std::uint8_t next = v6->next_header();
    std::span<const std::uint8_t> rest = v6->payload();
    for (int i = 0; i < kMaxExtensionHeaders; ++i) {
      if (next == kFragment) return std::unexpected(ParseError::Fragment);
      // Any other value ends the walk and is reported as the protocol, known or not; the caller
      // decides whether it wants it.
      if (next != kHopByHop && next != kRouting && next != kDestinationOptions) {
        repr.protocol = next;
        repr.payload = rest;
        return repr;
      }
      if (rest.size() < 8) return std::unexpected(ParseError::Truncated);
      // A length byte of 0 means 8 bytes and 2 means 24. The result is at least 8, so each round
      // moves forward, and the test above makes both bytes readable.
      const std::size_t len = (std::size_t{rest[1]} + 1) * 8;
      if (len > rest.size()) return std::unexpected(ParseError::Truncated);
      next = rest[0];
      rest = rest.subspan(len);
    }
    return std::unexpected(ParseError::UnsupportedHeader);
  }
  return std::unexpected(ParseError::BadVersion);
}

// The family of src alone selects the layout, so dst must be of the same one. The lengths are cut
// to 16 bits without a check: IPv4 needs 20 + payload_len to fit in 65535, IPv6 payload_len
// itself.
void IpRepr::emit_header(std::span<std::uint8_t> out, const IpAddr& src, const IpAddr& dst,
                         std::uint8_t protocol, std::size_t payload_len) {
  std::uint8_t* p = out.data();
  if (src.is_v4()) {
    // Version 4 and a header of five words, so no options.
    p[0] = 0x45;
    p[1] = 0;
    store_u16(p + 2, static_cast<std::uint16_t>(kIpv4HeaderLen + payload_len));
    store_u16(p + 4, 0);       // identification: unused with DF set (RFC 6864)
    store_u16(p + 6, 0x4000);  // DF, offset 0
    p[8] = kDefaultHopLimit;
    p[9] = protocol;
    // The checksum field must be zero while the sum is taken, and the other fields must already be
    // in place; the buffer may hold old bytes.
    store_u16(p + 10, 0);
    std::copy_n(src.data(), 4, p + 12);
    std::copy_n(dst.data(), 4, p + 16);
    Checksum sum;
    sum.add({p, kIpv4HeaderLen});
    store_u16(p + 10, sum.finish());
    return;
  }
  // IPv6 has no header checksum, so nothing has to be computed after the fields are written.
  store_u32(p, 0x60000000u);  // version 6, traffic class 0, flow label 0
  store_u16(p + 4, static_cast<std::uint16_t>(payload_len));
  p[6] = protocol;
  p[7] = kDefaultHopLimit;
  std::copy_n(src.data(), 16, p + 8);
  std::copy_n(dst.data(), 16, p + 24);
}

}  // namespace kuvo_tun::tcpip
