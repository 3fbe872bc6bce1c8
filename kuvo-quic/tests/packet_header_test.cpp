// Packet headers and packet numbers: RFC 9000 Appendix A, RFC 9001 Appendix A's
// headers, ngtcp2's header decoder and Version Negotiation writer as the other side,
// and the ways a header is refused.
#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>

#include <optional>
#include <string>
#include <vector>

#include "kuvo-quic/packet_header.h"
#include "kuvo-quic/packet_number.h"
#include "kuvo-quic/padding_rules.h"
#include "kuvo-quic/tests/test_hex.h"
#include "kuvo-quic/version.h"

namespace kuvo_quic {
namespace {

using kuvo_quic_test::from_hex;
using kuvo_quic_test::to_hex;

// For literals in these tests only: the result is dereferenced without a check, so the hex must be
// an ID that ConnectionId::from accepts.
ConnectionId header_cid(std::string_view hex) { return *ConnectionId::from(from_hex(hex)); }

// Each case goes both ways: the sender's choice of length is checked, then the number is cut to
// that length and must decode to the full value, with the same largest number standing for both
// sides.
TEST(QuicPacketNumber, Rfc9000AppendixAAndWindowEdges) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> largest;  // acknowledged (encoding) or received (decoding)
    std::uint64_t full;
    std::size_t length;  // bytes the sender uses
  };
  // The length must cover twice the distance from the largest acknowledged number. In the first
  // row that distance is 29519, below 2^15, so two bytes do; in the second it is 65611, which
  // needs 17 bits plus one, so three. With nothing acknowledged the distance is the number plus
  // one: 126 counts as 127 and fits one byte, 127 counts as 128 and does not.
  const Case cases[] = {
      {"A.2: 16 bits needed", 0xabe8b3, 0xac5c02, 2},
      {"A.2: 18 bits needed", 0xabe8b3, 0xace8fe, 3},
      {"first packet", std::nullopt, 0, 1},
      {"127 unacknowledged fit one byte", std::nullopt, 126, 1},
      {"128 unacknowledged do not", std::nullopt, 127, 2},
      {"far ahead: four bytes", 0, 0x80'0000, 4},
      {"next after a byte boundary", 0xff, 0x100, 1},
      {"top of the number space", kMaxPacketNumber - 1, kMaxPacketNumber, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(packet_number_length(c.full, c.largest), c.length);
    // Keeps the low bytes that would go on the wire: 0xac5c02 at two bytes becomes 0x5c02. The one
    // is 64 bits wide because a four-byte number shifts it by 32.
    const std::uint64_t truncated = c.full & ((std::uint64_t{1} << (8 * c.length)) - 1);
    EXPECT_EQ(decode_packet_number(c.largest, truncated, c.length), c.full);
  }

  // A distance of 2^40 is more than four bytes can tell apart, so the length just stops at its
  // maximum. Decoding is not tried for this one.
  EXPECT_EQ(packet_number_length(std::uint64_t{1} << 40, 0), kMaxPacketNumberLength);

  struct Decode {
    const char* name;
    std::optional<std::uint64_t> largest_received;
    std::uint64_t truncated;
    std::size_t length;
    std::uint64_t full;
  };
  // Decoding takes the value nearest to the largest received plus one. After 0x100, a 0xff first
  // gives 0x1ff, more than half a window above 0x101, so it becomes 0xff. The two "never" rows
  // hold back that correction: 0xf0 has no window below it, and moving the other up by 256 would
  // pass the end of the number space.
  const Decode decodes[] = {
      {"A.3", 0xa82f30ea, 0x9b32, 2, 0xa82f9b32},
      {"wraps up into the next window", 0xff, 0x00, 1, 0x100},
      {"stays below when closer", 0x100, 0xff, 1, 0xff},
      {"never below zero", 0x10, 0xf0, 1, 0xf0},
      {"never past 2^62 - 1", kMaxPacketNumber - 1, 0x00, 1, kMaxPacketNumber - 0xff},
      {"late packet of a 4-byte window", 0x1'0000'0005, 0xffff'fff0, 4, 0xffff'fff0},
  };
  for (const Decode& d : decodes) {
    SCOPED_TRACE(d.name);
    EXPECT_EQ(decode_packet_number(d.largest_received, d.truncated, d.length), d.full);
  }
}

TEST(QuicPadding, InitialDatagramsAndHeaderSamples) {
  // A datagram of 1162 bytes is filled up to 1200, and one already that long gets nothing. With
  // the flag false, even 60 bytes stay as they are.
  EXPECT_EQ(initial_datagram_padding(1162, true), 38u);
  EXPECT_EQ(initial_datagram_padding(1200, true), 0u);
  EXPECT_EQ(initial_datagram_padding(1400, true), 0u);
  EXPECT_EQ(initial_datagram_padding(60, false), 0u);
  // The header protection sample starts four bytes after the start of the packet number, whatever
  // that number's real length, and the 16-byte tag fills the sample. So number and payload
  // together need four bytes: 1 + 0 lacks three, 2 + 1 lacks one.
  EXPECT_EQ(sample_padding(1, 0), 3u);
  EXPECT_EQ(sample_padding(2, 1), 1u);
  EXPECT_EQ(sample_padding(1, 3), 0u);
}

// Headers written by us, as RFC 9001 Appendix A shows them unprotected, and read back
// by us and by ngtcp2.
TEST(QuicPacketHeader, EmittedHeadersMatchTheAppendixAndNgtcp2) {
  struct Case {
    const char* name;
    // Chooses which of the two headers below is used; the other stays default.
    bool long_form;
    LongHeader long_header;
    ShortHeader short_header;
    std::size_t following;  // the length field: packet number, payload and tag
    const char* bytes;
  };
  const std::vector<std::uint8_t> token = from_hex("746f6b656e");
  LongHeader client_initial{PacketType::Initial, kQuicV1, header_cid("8394c8f03e515708"), {}, {}, 2, 4};
  LongHeader server_initial{PacketType::Initial, kQuicV1, {}, header_cid("f067a5502a4262b5"), {}, 1, 2};
  LongHeader with_token{PacketType::Initial, kQuicV1, header_cid("0102"), header_cid("0304"), token, 7, 1};
  LongHeader handshake{
      PacketType::Handshake, kQuicDraft29, header_cid("aa"), header_cid("bb"), {}, 0x1234, 2};
  LongHeader zero_rtt{PacketType::ZeroRtt, kQuicV1, header_cid("aa"), header_cid("bb"), {}, 5, 1};
  ShortHeader chacha{{}, false, false, 654360564, 3};
  ShortHeader phased{header_cid("0011223344556677"), true, true, 0x0a0b, 2};
  // The low two bits of the first byte hold the packet number length minus one, so c3 means four
  // bytes and c0 one. The length field takes two bytes even for small values: 30 is written as
  // 401e, not 1e. In the last row, 65 is the fixed bit, the spin bit 0x20, the key phase 0x04 and
  // a two-byte number.
  const Case cases[] = {
      {"A.2 client Initial", true, client_initial, {}, 1182, "c300000001088394c8f03e5157080000449e00000002"},
      {"A.3 server Initial", true, server_initial, {}, 117, "c1000000010008f067a5502a4262b50040750001"},
      {"Initial with a token",
       true,
       with_token,
       {},
       30,
       "c000000001020102020304"
       "05746f6b656e"
       "401e07"},
      {"draft-29 Handshake",
       true,
       handshake,
       {},
       40,
       "e1ff00001d01aa01bb"
       "4028"
       "1234"},
      {"0-RTT",
       true,
       zero_rtt,
       {},
       20,
       "d00000000101aa01bb"
       "4014"
       "05"},
      {"A.5 short header", false, {}, chacha, 0, "4200bff4"},
      {"short header with spin and key phase", false, {}, phased, 0, "6500112233445566770a0b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> packet(64);
    auto layout =
        c.long_form ? emit_long_header(c.long_header, packet) : emit_short_header(c.short_header, packet);
    ASSERT_TRUE(layout);
    if (c.long_form) {
      // The length is known only once the payload is, so the header is written first with room for
      // the field, and the layout tells this call where to put the value.
      ASSERT_TRUE(set_long_header_length(packet, *layout, c.following));
    }
    // The header length includes the packet number, so the comparison covers it but not the rest
    // of the buffer.
    packet.resize(layout->header_length);
    EXPECT_EQ(to_hex(packet), c.bytes);

    // Ours: the packet as the peer's datagram, the length field's bytes behind it.
    const std::size_t pn_length =
        c.long_form ? c.long_header.packet_number_length : c.short_header.packet_number_length;
    std::vector<std::uint8_t> datagram = packet;
    // The length field counts from the packet number on, so a long packet ends at that offset plus
    // its value: 18 + 1182 = 1200 for the client Initial. A short header has no length and its
    // packet runs to the end of the datagram, so 20 filler bytes after the number are enough.
    datagram.resize(layout->packet_number_offset + (c.long_form ? c.following : pn_length + 20), 0x33);
    // A short header does not state how long its connection ID is, so the receiver has to supply
    // that. For the long cases this is zero and has no effect, as those headers carry their own
    // lengths.
    const std::size_t cid_length = c.short_header.destination.length;
    auto parsed = parse_packet_header(datagram, HeaderContext{cid_length, false});
    ASSERT_TRUE(parsed);
    const auto& numbered = std::get<NumberedPacket>(*parsed);
    EXPECT_EQ(numbered.packet_number_offset, layout->packet_number_offset);
    EXPECT_EQ(numbered.packet_length, datagram.size());
    // The length bits can be read directly because no header protection was applied to this
    // packet.
    EXPECT_EQ(packet_number_length_of(numbered.first_byte), pn_length);
    const std::uint64_t number = c.long_form ? c.long_header.packet_number : c.short_header.packet_number;
    // Only the low bytes travel: 654360564 is 0x2700bff4 and comes back as 0x00bff4 from its three
    // bytes.
    EXPECT_EQ(read_truncated_packet_number(datagram, numbered.packet_number_offset, pn_length),
              number & ((std::uint64_t{1} << (8 * pn_length)) - 1));
    if (c.long_form) {
      EXPECT_EQ(numbered.type, c.long_header.type);
      EXPECT_EQ(numbered.version, c.long_header.version);
      EXPECT_EQ(numbered.destination, c.long_header.destination);
      EXPECT_EQ(numbered.source, c.long_header.source);
      EXPECT_EQ(to_hex(numbered.token), to_hex(c.long_header.token));
    } else {
      EXPECT_EQ(numbered.type, PacketType::OneRtt);
      EXPECT_EQ(numbered.destination, c.short_header.destination);
    }

    // ngtcp2's, which stops before the packet number as we do.
    ngtcp2_pkt_hd hd{};
    const ngtcp2_ssize read =
        c.long_form ? ngtcp2_pkt_decode_hd_long(&hd, datagram.data(), datagram.size())
                    : ngtcp2_pkt_decode_hd_short(&hd, datagram.data(), datagram.size(), cid_length);
    // ngtcp2 returns a negative code on failure, so the fields of hd are compared only after this
    // assertion holds.
    ASSERT_EQ(read, static_cast<ngtcp2_ssize>(layout->packet_number_offset));
    if (c.long_form) {
      // The last branch stands for 0-RTT because the table has no other long type; a new row of
      // another type needs its own branch here.
      const std::uint8_t expected_type = c.long_header.type == PacketType::Initial     ? NGTCP2_PKT_INITIAL
                                         : c.long_header.type == PacketType::Handshake ? NGTCP2_PKT_HANDSHAKE
                                                                                       : NGTCP2_PKT_0RTT;
      EXPECT_EQ(hd.type, expected_type);
      EXPECT_EQ(hd.len, c.following);
      EXPECT_EQ(hd.token.len, c.long_header.token.size());
    }
  }
}

TEST(QuicPacketHeader, RetryAndVersionNegotiation) {
  // RFC 9001 Appendix A.4.
  const auto retry_bytes =
      from_hex("ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba");
  // A Retry has neither a token length nor a packet number. The last 16 bytes are the integrity
  // tag, and what lies between the source ID and the tag is the token.
  auto retry = parse_packet_header(retry_bytes, {});
  ASSERT_TRUE(retry);
  const auto& r = std::get<RetryPacket>(*retry);
  EXPECT_EQ(r.version, kQuicV1);
  EXPECT_EQ(r.destination.length, 0);
  EXPECT_EQ(r.source, header_cid("f067a5502a4262b5"));
  EXPECT_EQ(to_hex(r.token), "746f6b656e");
  EXPECT_EQ(to_hex(r.integrity_tag), "04a265ba2eff4d829058fb3f0f2496ba");

  // Version Negotiation as ngtcp2 writes it: any first-byte bits, version 0.
  const auto ours = from_hex("c0ffee0102");
  const auto theirs = from_hex("5a5b5c5d");
  // The list holds a version that the parser refuses in an ordinary long header, since here it
  // only has to report what the peer offers.
  const std::uint32_t versions[] = {0xff00001d, kQuicV1, 0x6b3343cf};
  std::vector<std::uint8_t> vn(64);
  const auto written = ngtcp2_pkt_write_version_negotiation(
      vn.data(), vn.size(), 0x35, ours.data(), ours.size(), theirs.data(), theirs.size(), versions, 3);
  ASSERT_GT(written, 0);
  vn.resize(static_cast<std::size_t>(written));
  auto parsed = parse_packet_header(vn, {});
  ASSERT_TRUE(parsed);
  const auto& v = std::get<VersionNegotiationPacket>(*parsed);
  EXPECT_EQ(v.destination, header_cid("c0ffee0102"));
  EXPECT_EQ(v.source, header_cid("5a5b5c5d"));
  // There is no count on the wire: the 12 bytes after the IDs make three versions. The assertion
  // must come before the indexed reads below.
  ASSERT_EQ(v.version_count(), 3u);
  EXPECT_EQ(v.version(0), 0xff00001du);
  EXPECT_EQ(v.version(1), kQuicV1);
  EXPECT_EQ(v.version(2), 0x6b3343cfu);
}

TEST(QuicPacketHeader, RefusedHeaders) {
  // These 32 hex digits make 16 bytes, the size of a Retry integrity tag.
  const std::string tag(32, 'e');
  // The length byte 0x15 says 21, and 42 digits supply all 21 bytes, so the row fails on the limit
  // of 20 and not on missing data.
  const std::string cid21 = "15" + std::string(42, 'a');
  struct Case {
    const char* name;
    std::string hex;
    HeaderContext context;
    HeaderError error;
  };
  // Each row should have one thing wrong, or another error could win. The clear-bit rows are
  // otherwise complete, and "length longer than the datagram" announces five bytes with four left.
  // Version Negotiation rows start with 80 and still reach BadVersionList, because the fixed bit
  // does not count when the version is 0.
  const Case cases[] = {
      {"empty", "", {}, HeaderError::TooShort},
      {"version cut", "c0000000", {}, HeaderError::TooShort},
      {"destination id cut", "c00000000108aabb", {}, HeaderError::TooShort},
      {"destination id of 21 bytes", "c000000001" + cid21 + "00", {}, HeaderError::ConnectionIdTooLong},
      {"source id of 21 bytes", "c00000000100" + cid21, {}, HeaderError::ConnectionIdTooLong},
      {"QUIC v2 is not spoken", "c06b3343cf0000000000", {}, HeaderError::UnsupportedVersion},
      {"fixed bit clear",
       "8000000001000000"
       "05"
       "0000000000",
       {},
       HeaderError::FixedBitClear},
      {"token longer than the datagram",
       "c0000000010000"
       "05aabb",
       {},
       HeaderError::TooShort},
      {"length longer than the datagram",
       "c0000000010000"
       "00"
       "05"
       "00000000",
       {},
       HeaderError::TooShort},
      {"Handshake without a length", "e00000000100 00", {}, HeaderError::TooShort},
      {"Retry without a token", "f00000000100 00" + tag, {}, HeaderError::EmptyRetryToken},
      {"Retry shorter than its tag",
       "f0000000010000"
       "aabb",
       {},
       HeaderError::TooShort},
      {"Version Negotiation without versions", "8000000000 0000", {}, HeaderError::BadVersionList},
      {"Version Negotiation with a cut version",
       "80000000000000"
       "000000",
       {},
       HeaderError::BadVersionList},
      {"short header shorter than our id", "40aabb", {8, false}, HeaderError::TooShort},
      {"short header with the fixed bit clear", "00aabbccdd", {0, false}, HeaderError::FixedBitClear},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string hex = c.hex;
    // Some rows contain spaces for reading, which have to go before the hex is converted.
    std::erase(hex, ' ');
    auto parsed = parse_packet_header(from_hex(hex), c.context);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.error);
  }
  // After we offered grease_quic_bit, a clear fixed bit is the peer's right.
  EXPECT_TRUE(parse_packet_header(from_hex("00aabbccdd"), {0, true}));
  EXPECT_TRUE(parse_packet_header(from_hex("8000000001000000050000000000"), {0, true}));
}

TEST(QuicPacketHeader, EmitRefusals) {
  std::vector<std::uint8_t> buffer(8);
  LongHeader initial{PacketType::Initial, kQuicV1, header_cid("0102030405060708"), {}, {}, 0, 1};
  // This header needs 19 bytes, of which the version and the destination ID alone take 12, so
  // eight cannot hold it.
  EXPECT_EQ(emit_long_header(initial, buffer).error(), EmitError::NoRoom);
  std::vector<std::uint8_t> big(64);
  // The refused headers below start as copies of a valid Initial, and the unchanged original is
  // emitted at the end to show that the changes caused the refusals. A Retry is refused because it
  // has no length or packet number to write.
  LongHeader retry = initial;
  retry.type = PacketType::Retry;
  EXPECT_EQ(emit_long_header(retry, big).error(), EmitError::BadFields);
  const auto token = from_hex("aa");
  LongHeader handshake_with_token = initial;
  // Only an Initial has a token field, so a token on a Handshake would have nowhere to go.
  handshake_with_token.type = PacketType::Handshake;
  handshake_with_token.token = token;
  EXPECT_EQ(emit_long_header(handshake_with_token, big).error(), EmitError::BadFields);
  LongHeader five_byte_number = initial;
  // Two bits encode the length, which allows one to four bytes.
  five_byte_number.packet_number_length = 5;
  EXPECT_EQ(emit_long_header(five_byte_number, big).error(), EmitError::BadFields);
  auto layout = emit_long_header(initial, big);
  ASSERT_TRUE(layout);
  // The reserved field is a two-byte variable-length integer, whose largest value is 16383.
  EXPECT_EQ(set_long_header_length(big, *layout, 16384).error(), EmitError::BadFields);
}

}  // namespace
}  // namespace kuvo_quic
