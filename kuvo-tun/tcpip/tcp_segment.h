#pragma once
// The TCP header as a view over the segment bytes plus the representation the state
// machine works on. Options understood: MSS and window scale (RFC 7323); the rest
// (SACK-permitted, timestamps, …) is skipped, so peers never turn them on.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "kuvo-common/ip_addr.h"
#include "kuvo-tun/tcpip/parse_error.h"
#include "kuvo-tun/tcpip/seq_number.h"

namespace kuvo_tun::tcpip {

inline constexpr std::size_t kTcpHeaderLen = 20;
// RFC 7323 §2.3: a shift above 14 is treated as 14.
inline constexpr std::uint8_t kMaxWindowScale = 14;

namespace tcp_flags {
inline constexpr std::uint8_t kFin = 0x01;
inline constexpr std::uint8_t kSyn = 0x02;
inline constexpr std::uint8_t kRst = 0x04;
inline constexpr std::uint8_t kPsh = 0x08;
inline constexpr std::uint8_t kAck = 0x10;
}  // namespace tcp_flags

// A checked view: the data offset lies within the segment.
class TcpSegment {
 public:
  static std::expected<TcpSegment, ParseError> check(std::span<const std::uint8_t> bytes);

  std::uint16_t src_port() const;
  std::uint16_t dst_port() const;
  std::uint32_t seq() const;
  std::uint32_t ack() const;
  std::size_t header_len() const { return static_cast<std::size_t>(bytes_[12] >> 4) * 4; }
  std::uint8_t flags() const { return bytes_[13] & 0x3f; }
  std::uint16_t window() const;
  std::span<const std::uint8_t> options() const {
    return bytes_.subspan(kTcpHeaderLen, header_len() - kTcpHeaderLen);
  }
  std::span<const std::uint8_t> payload() const { return bytes_.subspan(header_len()); }
  bool checksum_ok(const kuvo_common::IpAddr& src, const kuvo_common::IpAddr& dst) const;

 private:
  explicit TcpSegment(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::span<const std::uint8_t> bytes_;
};

struct TcpRepr {
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  SeqNumber seq;
  SeqNumber ack;  // meaningful only with the ACK flag
  std::uint8_t flags = 0;
  std::uint16_t window = 0;  // the raw field, unscaled
  std::optional<std::uint16_t> mss;
  std::optional<std::uint8_t> window_scale;
  std::span<const std::uint8_t> payload;

  bool has(std::uint8_t flag) const { return (flags & flag) != 0; }
  // Sequence space the segment occupies: data plus one each for SYN and FIN.
  std::uint32_t seq_len() const {
    return static_cast<std::uint32_t>(payload.size()) + (has(tcp_flags::kSyn) ? 1 : 0) +
           (has(tcp_flags::kFin) ? 1 : 0);
  }

  // Verifies the checksum over the pseudo-header of (src, dst) and parses options.
  static std::expected<TcpRepr, ParseError> parse(std::span<const std::uint8_t> segment,
                                                  const kuvo_common::IpAddr& src,
                                                  const kuvo_common::IpAddr& dst);
  // Parses without checking the checksum: for segments the device vouches for.
  static std::expected<TcpRepr, ParseError> parse_trusted(std::span<const std::uint8_t> segment);

  // Header length with this repr's options, padded to 4 bytes.
  std::size_t header_len() const;
  // Writes the header into `out` (header_len() bytes) with a zero checksum.
  void emit_header(std::span<std::uint8_t> out) const;
  // Computes and stores the checksum of a complete segment (header and payload).
  static void fill_checksum(std::span<std::uint8_t> segment, const kuvo_common::IpAddr& src,
                            const kuvo_common::IpAddr& dst);
  // Stores only the folded pseudo-header sum, for a device that adds the segment's
  // bytes itself (checksum offload, VIRTIO_NET_HDR_F_NEEDS_CSUM).
  static void fill_partial_checksum(std::span<std::uint8_t> segment, const kuvo_common::IpAddr& src,
                                    const kuvo_common::IpAddr& dst);
};

}  // namespace kuvo_tun::tcpip
