#pragma once
// QUIC packet headers (RFC 9000 §17, RFC 8999): long headers (Initial with its token,
// 0-RTT, Handshake, Retry), Version Negotiation and the short header. Parsing reads what
// header protection leaves in the clear and stops at the packet number, whose length
// is only known once protection is removed; emitting writes a header with its packet
// number and reports where the caller patches the length and applies protection.
// Parsed tokens and version lists are views into the datagram.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <variant>

#include "kuvo-quic/emit_error.h"
#include "kuvo-quic/transport_params.h"

namespace kuvo_quic {

enum class PacketType : std::uint8_t { Initial, ZeroRtt, Handshake, Retry, VersionNegotiation, OneRtt };

// The packet-number spaces those types fall into (RFC 9000 §12.3).
enum class PacketSpace : std::uint8_t { Initial, Handshake, Application };
PacketSpace space_of(PacketType type);

inline constexpr std::size_t kRetryIntegrityTagLength = 16;

enum class HeaderError : std::uint8_t {
  TooShort,       // a field runs past the datagram
  FixedBitClear,  // the peer was not allowed to grease the fixed bit
  ConnectionIdTooLong,
  UnsupportedVersion,  // a long header of a version this client does not speak
  EmptyRetryToken,     // RFC 9000 §17.2.5.2: such a Retry is dropped
  BadVersionList,      // a Version Negotiation list that is not whole versions
};

// What the reader needs from the connection: the length of the connection ids it
// issued (short headers do not carry it) and whether the peer may clear the fixed bit
// (it may once we sent grease_quic_bit, RFC 9287).
struct HeaderContext {
  std::size_t short_connection_id_length = 0;
  bool fixed_bit_may_be_clear = false;
};

// Initial, 0-RTT, Handshake or 1-RTT: a packet with a protected number and payload.
struct NumberedPacket {
  PacketType type = PacketType::OneRtt;
  std::uint8_t first_byte = 0;  // still protected in its low bits
  std::uint32_t version = 0;    // 0 for short headers
  ConnectionId destination;
  ConnectionId source;                  // long headers
  std::span<const std::uint8_t> token;  // Initial
  std::size_t packet_number_offset = 0;
  std::size_t packet_length = 0;  // bytes of this packet in the datagram
};

struct RetryPacket {
  std::uint32_t version = 0;
  ConnectionId destination;
  ConnectionId source;
  std::span<const std::uint8_t> token;
  std::span<const std::uint8_t> integrity_tag;
};

struct VersionNegotiationPacket {
  ConnectionId destination;
  ConnectionId source;
  std::span<const std::uint8_t> versions;  // 4 bytes each, big-endian

  std::size_t version_count() const { return versions.size() / 4; }
  std::uint32_t version(std::size_t i) const;
};

using ParsedPacket = std::variant<NumberedPacket, RetryPacket, VersionNegotiationPacket>;

// The packet at the start of `bytes` (a datagram or what is left of it).
std::expected<ParsedPacket, HeaderError> parse_packet_header(std::span<const std::uint8_t> bytes,
                                                             const HeaderContext& context);

// Once header protection is off: the number's length from the first byte, and the
// truncated number itself.
std::size_t packet_number_length_of(std::uint8_t unprotected_first_byte);
std::uint64_t read_truncated_packet_number(std::span<const std::uint8_t> packet, std::size_t offset,
                                           std::size_t length);

// A long header to send (Initial, 0-RTT or Handshake).
struct LongHeader {
  PacketType type = PacketType::Initial;
  std::uint32_t version = 0;
  ConnectionId destination;
  ConnectionId source;
  std::span<const std::uint8_t> token;  // Initial only
  std::uint64_t packet_number = 0;
  std::size_t packet_number_length = 1;  // 1 to 4
};

struct ShortHeader {
  ConnectionId destination;
  bool spin = false;
  bool key_phase = false;
  std::uint64_t packet_number = 0;
  std::size_t packet_number_length = 1;
};

// Where an emitted header's parts are. The length field of a long header is written in
// two bytes, so any packet up to 16383 bytes can be patched in once its payload is known.
struct HeaderLayout {
  std::size_t length_offset = 0;  // long headers
  std::size_t packet_number_offset = 0;
  std::size_t header_length = 0;  // up to the payload, packet number included
};

std::expected<HeaderLayout, EmitError> emit_long_header(const LongHeader& header,
                                                        std::span<std::uint8_t> out);
std::expected<HeaderLayout, EmitError> emit_short_header(const ShortHeader& header,
                                                         std::span<std::uint8_t> out);

// Sets a long header's length field to what follows it in `packet`: the packet number,
// the payload and the AEAD tag, `following_bytes` in all.
std::expected<void, EmitError> set_long_header_length(std::span<std::uint8_t> packet,
                                                      const HeaderLayout& layout,
                                                      std::size_t following_bytes);

}  // namespace kuvo_quic
