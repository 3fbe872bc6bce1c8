/*
 * Turns the clear part of a QUIC packet into one of three structures, and writes long and short
 * headers into a caller's buffer. Parsing branches on the top bit of the first byte, then on the
 * version, then on the type bits, and each field is read only once the one before it proved
 * present. Sending a long header takes two steps: emit_long_header leaves a zero length and
 * reports its offset, and set_long_header_length fills it in when the payload size is known.
 */
#include "kuvo-quic/packet_header.h"

#include "kuvo-common/big_endian.h"
#include "kuvo-quic/byte_cursor.h"
#include "kuvo-quic/first_byte.h"
#include "kuvo-quic/version.h"

namespace kuvo_quic {
namespace {

constexpr std::uint32_t kVersionNegotiationVersion = 0;
// The long length field is always written in this many bytes (values up to 16383).
constexpr std::size_t kLengthFieldBytes = 2;
// Two of the sixteen bits in a two-byte varint encode its size, which leaves 14 for the value:
// 2^14 - 1.
constexpr std::uint64_t kMaxTwoByteVarint = 16383;

// Long packet types of versions 1 and drafts 29 to 34 (bits 4 and 5 of the first byte).
constexpr PacketType kLongTypes[4] = {PacketType::Initial, PacketType::ZeroRtt, PacketType::Handshake,
                                      PacketType::Retry};

// Reads a one-byte length and then that many bytes. The limit is checked before the bytes are
// taken, so an oversized length is reported as ConnectionIdTooLong even in a short datagram, and
// the dereference of from() relies on that check.
std::expected<ConnectionId, HeaderError> read_header_connection_id(ByteReader& in) {
  auto length = in.u8();
  if (!length) return std::unexpected(HeaderError::TooShort);
  if (*length > kMaxConnectionIdLength) return std::unexpected(HeaderError::ConnectionIdTooLong);
  auto bytes = in.bytes(*length);
  if (!bytes) return std::unexpected(HeaderError::TooShort);
  return *ConnectionId::from(*bytes);
}

std::expected<ParsedPacket, HeaderError> parse_version_negotiation(ByteReader& in) {
  VersionNegotiationPacket packet;
  auto destination = read_header_connection_id(in);
  if (!destination) return std::unexpected(destination.error());
  auto source = read_header_connection_id(in);
  if (!source) return std::unexpected(source.error());
  packet.destination = *destination;
  packet.source = *source;
  // The list has no length of its own and runs to the end of the datagram.
  packet.versions = in.rest();
  if (packet.versions.empty() || packet.versions.size() % 4 != 0) {
    return std::unexpected(HeaderError::BadVersionList);
  }
  return packet;
}

// Needs at least one byte, which parse_packet_header has checked before the first read is
// dereferenced.
std::expected<ParsedPacket, HeaderError> parse_long(std::span<const std::uint8_t> bytes,
                                                    const HeaderContext& context) {
  ByteReader in(bytes);
  const std::uint8_t first = *in.u8();
  auto version = in.u32();
  if (!version) return std::unexpected(HeaderError::TooShort);
  // Tested before the version lookup and the fixed-bit check, because version 0 is not a real
  // version and this packet's fixed bit is not held to that rule.
  if (*version == kVersionNegotiationVersion) return parse_version_negotiation(in);
  if (!version_info(*version)) return std::unexpected(HeaderError::UnsupportedVersion);
  if (!(first & first_byte::kFixedBit) && !context.fixed_bit_may_be_clear) {
    return std::unexpected(HeaderError::FixedBitClear);
  }
  auto destination = read_header_connection_id(in);
  if (!destination) return std::unexpected(destination.error());
  auto source = read_header_connection_id(in);
  if (!source) return std::unexpected(source.error());

  // Bits 4 and 5 select the entry: for 0xE3, (0xE3 >> 4) & 3 is 2, a Handshake packet.
  const PacketType type = kLongTypes[(first >> 4) & 3];
  if (type == PacketType::Retry) {
    // A Retry has neither a length field nor a packet number, so it takes the rest of the datagram
    // and its token is whatever precedes the tag. With 40 bytes left, the token is 24 and the tag
    // 16. This check also keeps the subtraction below from wrapping.
    if (in.remaining() < kRetryIntegrityTagLength) return std::unexpected(HeaderError::TooShort);
    RetryPacket retry{*version, *destination, *source, {}, {}};
    retry.token = *in.bytes(in.remaining() - kRetryIntegrityTagLength);
    retry.integrity_tag = in.rest();
    if (retry.token.empty()) return std::unexpected(HeaderError::EmptyRetryToken);
    return retry;
  }

  NumberedPacket packet;
  packet.type = type;
  packet.first_byte = first;
  packet.version = *version;
  packet.destination = *destination;
  packet.source = *source;
  if (type == PacketType::Initial) {
    auto token_length = in.varint();
    if (!token_length) return std::unexpected(HeaderError::TooShort);
    auto token = in.bytes(*token_length);
    if (!token) return std::unexpected(HeaderError::TooShort);
    packet.token = *token;
  }
  auto length = in.varint();
  // Compared as a 64-bit value before the cast below, so a huge length cannot be narrowed into a
  // plausible one.
  if (!length || *length > in.remaining()) return std::unexpected(HeaderError::TooShort);
  packet.packet_number_offset = in.position();
  // Counts from the first byte of the packet, so it is also where the next coalesced packet
  // starts. If the length field ends at offset 30 and holds 100, the packet is 130 bytes long.
  packet.packet_length = in.position() + static_cast<std::size_t>(*length);
  return packet;
}

std::expected<ParsedPacket, HeaderError> parse_short(std::span<const std::uint8_t> bytes,
                                                     const HeaderContext& context) {
  const std::uint8_t first = bytes[0];
  if (!(first & first_byte::kFixedBit) && !context.fixed_bit_may_be_clear) {
    return std::unexpected(HeaderError::FixedBitClear);
  }
  // Checked first because the connection id is built below with a dereference that needs a
  // permitted length.
  if (context.short_connection_id_length > kMaxConnectionIdLength) {
    return std::unexpected(HeaderError::ConnectionIdTooLong);
  }
  if (bytes.size() < 1 + context.short_connection_id_length) return std::unexpected(HeaderError::TooShort);
  NumberedPacket packet;
  packet.type = PacketType::OneRtt;
  packet.first_byte = first;
  packet.destination = *ConnectionId::from(bytes.subspan(1, context.short_connection_id_length));
  packet.packet_number_offset = 1 + context.short_connection_id_length;
  // A short header carries no length, so the packet extends to the end of the datagram and nothing
  // can follow it.
  packet.packet_length = bytes.size();
  return packet;
}

bool valid_packet_number_length(std::size_t length) { return length >= 1 && length <= 4; }

// Writes the low `length` bytes, most significant first: 0x1234 in two bytes goes out as 0x12,
// 0x34. Higher bytes are dropped, so the caller picks a length the receiver can recover the number
// from.
void write_packet_number(ByteWriter& out, std::uint64_t packet_number, std::size_t length) {
  for (std::size_t i = length; i-- > 0;) out.u8(static_cast<std::uint8_t>(packet_number >> (8 * i)));
}

// The inverse of the lookup in parse_long. Types outside the table yield 0, the same bits as
// Initial, so emit_long_header has to reject them beforehand.
std::uint8_t long_type_bits(PacketType type) {
  for (std::uint8_t i = 0; i < 4; ++i) {
    if (kLongTypes[i] == type) return static_cast<std::uint8_t>(i << 4);
  }
  return 0;
}

}  // namespace

// Retry and Version Negotiation carry no packet number; they are grouped with Initial.
PacketSpace space_of(PacketType type) {
  switch (type) {
    case PacketType::Initial:
    case PacketType::Retry:
    case PacketType::VersionNegotiation: return PacketSpace::Initial;
    case PacketType::Handshake: return PacketSpace::Handshake;
    case PacketType::ZeroRtt:
    case PacketType::OneRtt: return PacketSpace::Application;
  }
  return PacketSpace::Application;
}

// The index must be below version_count(); entry 2, for example, starts at byte 8.
std::uint32_t VersionNegotiationPacket::version(std::size_t i) const {
  return kuvo_common::load_u32(versions, 4 * i);
}

std::expected<ParsedPacket, HeaderError> parse_packet_header(std::span<const std::uint8_t> bytes,
                                                             const HeaderContext& context) {
  // Both parsers read the first byte without a check of their own and depend on this one.
  if (bytes.empty()) return std::unexpected(HeaderError::TooShort);
  return (bytes[0] & first_byte::kLongHeaderBit) ? parse_long(bytes, context) : parse_short(bytes, context);
}

// The low bits hold the length minus one, so 0x41 means two bytes. On a byte that is still
// protected the result would be meaningless.
std::size_t packet_number_length_of(std::uint8_t unprotected_first_byte) {
  return (unprotected_first_byte & first_byte::kPacketNumberLengthBits) + 1u;
}

// Big-endian, the reverse of write_packet_number. There is no bounds check here: offset + length
// must lie within the packet.
std::uint64_t read_truncated_packet_number(std::span<const std::uint8_t> packet, std::size_t offset,
                                           std::size_t length) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < length; ++i) value = value << 8 | packet[offset + i];
  return value;
}

std::expected<HeaderLayout, EmitError> emit_long_header(const LongHeader& header,
                                                        std::span<std::uint8_t> out) {
  const bool numbered_long = header.type == PacketType::Initial || header.type == PacketType::ZeroRtt ||
                             header.type == PacketType::Handshake;
  // Only Initial has a token field on the wire, so a token on another type is refused rather than
  // silently dropped.
  if (!numbered_long || !valid_packet_number_length(header.packet_number_length) ||
      (!header.token.empty() && header.type != PacketType::Initial)) {
    return std::unexpected(EmitError::BadFields);
  }
  ByteWriter w(out);
  w.u8(static_cast<std::uint8_t>(first_byte::kLongHeaderBit | first_byte::kFixedBit |
                                 long_type_bits(header.type) | (header.packet_number_length - 1)));
  w.u32(header.version);
  w.u8(header.destination.length);
  w.bytes(header.destination.view());
  w.u8(header.source.length);
  w.bytes(header.source.view());
  if (header.type == PacketType::Initial) {
    // Written even for an empty token, as a zero length, because the parser expects the field in
    // each Initial.
    w.varint(header.token.size());
    w.bytes(header.token);
  }
  HeaderLayout layout;
  layout.length_offset = w.position();
  // A placeholder of fixed width, so that patching in the real length later moves nothing behind
  // it.
  w.varint_of_length(0, kLengthFieldBytes);
  layout.packet_number_offset = w.position();
  write_packet_number(w, header.packet_number, header.packet_number_length);
  layout.header_length = w.position();
  // Asked once for all the writes above; the offsets are handed out only if everything fitted.
  if (w.overflowed()) return std::unexpected(EmitError::NoRoom);
  return layout;
}

std::expected<HeaderLayout, EmitError> emit_short_header(const ShortHeader& header,
                                                         std::span<std::uint8_t> out) {
  if (!valid_packet_number_length(header.packet_number_length)) return std::unexpected(EmitError::BadFields);
  ByteWriter w(out);
  w.u8(static_cast<std::uint8_t>(first_byte::kFixedBit | (header.spin ? first_byte::kSpinBit : 0) |
                                 (header.key_phase ? first_byte::kKeyPhaseBit : 0) |
                                 (header.packet_number_length - 1)));
  // Goes out without a length byte; the receiver has to know the length already, as parse_short
  // does from its context.
  w.bytes(header.destination.view());
  HeaderLayout layout;
  layout.packet_number_offset = w.position();
  write_packet_number(w, header.packet_number, header.packet_number_length);
  layout.header_length = w.position();
  if (w.overflowed()) return std::unexpected(EmitError::NoRoom);
  return layout;
}

// Takes a layout from emit_long_header only: a short header's length_offset stays 0, which would
// aim the patch at the start of the packet. For a 2-byte number, 982 bytes of payload and a
// 16-byte tag, following_bytes is 1000, stored as 0x43E8.
std::expected<void, EmitError> set_long_header_length(std::span<std::uint8_t> packet,
                                                      const HeaderLayout& layout,
                                                      std::size_t following_bytes) {
  if (following_bytes > kMaxTwoByteVarint) return std::unexpected(EmitError::BadFields);
  if (layout.length_offset + kLengthFieldBytes > packet.size()) return std::unexpected(EmitError::NoRoom);
  ByteWriter::write_fixed_varint(following_bytes, packet.subspan(layout.length_offset, kLengthFieldBytes));
  return {};
}

}  // namespace kuvo_quic
