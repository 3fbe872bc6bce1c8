// Frames: every type written and read back against its wire bytes, cut frames and
// out-of-range fields, and which packets may carry which frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kuvo-quic/frame_codec.h"
#include "kuvo-quic/packet_payload.h"
#include "kuvo-quic/tests/test_hex.h"

namespace kuvo_quic {
namespace {

using kuvo_quic_test::from_hex;
using kuvo_quic_test::to_hex;
using namespace frame_type;

// Sets frame values beside the wire bytes they stand for and drives the encoder, the parser and
// the payload reader over both. One table, built by every_frame(), feeds the round trip and the
// truncation test, so a row added there is checked in both. Other tables hold bytes the parser has
// to refuse and frames the encoder has to refuse. The last two tests move up to whole payloads:
// which packet types admit a frame type, and how a reader hands out frames, reports a refusal and
// then signals the end.
const std::vector<std::uint8_t> kAbc = from_hex("616263");
const std::vector<std::uint8_t> kHi = from_hex("6869");
const std::vector<std::uint8_t> kXyz = from_hex("78797a");
const std::vector<std::uint8_t> kBad = from_hex("626164");
const std::vector<std::uint8_t> kBye = from_hex("627965");

// Spaces in the tables only set the fields apart for the eye. They have to go before the text is
// compared with to_hex output or handed to from_hex. The parameter is a copy, so the row keeps its
// spacing.
std::string without_spaces(std::string hex) {
  std::erase(hex, ' ');
  return hex;
}

// The id is fixed at four bytes and the token at sixteen bytes of 0x11, which the hex rows spell
// as 32 '1' characters. The two numbers are not checked against each other here, because the
// refusal test passes (1, 2) to get a frame that must not be written.
NewConnectionIdFrame new_connection_id(std::uint64_t sequence, std::uint64_t retire_prior_to) {
  NewConnectionIdFrame f{sequence, retire_prior_to, *ConnectionId::from(from_hex("0a0b0c0d")), {}};
  f.reset_token.fill(0x11);
  return f;
}

struct FrameCase {
  const char* name;
  Frame frame;
  std::string hex;
  bool every_cut_fails;  // false where the data runs to the end and a cut is still a frame
};

// Ranges are {smallest, largest}, inclusive and highest first. In "ACK with gaps", 4064 is the
// largest, 100, and 43e8 the delay, 1000. Two further ranges follow the first, whose length 5
// reaches down to 95. Gap 3 puts the next largest at 95 - 3 - 2 = 90, and length 0a ends it at 80.
// Gap 404b is 75, so 80 - 75 - 2 = 3, and length 0 leaves the single packet 3.
std::vector<FrameCase> every_frame() {
  const std::string token(32, '1');
  return {
      {"PADDING run", PaddingFrame{3}, "000000", false},
      {"PING", PingFrame{}, "01", true},
      {"ACK of RFC 9001 A.3", AckFrame{0, {{0, 0}}, {}}, "02 00 00 00 00", true},
      {"ACK with gaps", AckFrame{1000, {{95, 100}, {80, 90}, {3, 3}}, {}}, "02 4064 43e8 02 05 03 0a 404b 00",
       true},
      {"ACK with ECN", AckFrame{0, {{7, 9}}, EcnCounts{1, 2, 3}}, "03 09 00 00 02 01 02 03", true},
      {"RESET_STREAM", ResetStreamFrame{4, 0x101, 1000}, "04 04 4101 43e8", true},
      {"STOP_SENDING", StopSendingFrame{8, 0x10c}, "05 08 410c", true},
      {"CRYPTO", CryptoFrame{0, kAbc}, "06 00 03 616263", true},
      {"NEW_TOKEN", NewTokenFrame{kXyz}, "07 03 78797a", true},
      {"STREAM with length and FIN", StreamFrame{4, 0, kHi, true, true}, "0b 04 02 6869", true},
      {"STREAM at an offset to the end", StreamFrame{1, 1000, kHi, false, false}, "0c 01 43e8 6869", false},
      {"STREAM, empty with FIN", StreamFrame{8, 70000, {}, true, true}, "0f 08 80011170 00", true},
      {"MAX_DATA", MaxDataFrame{1 << 24}, "10 81000000", true},
      {"MAX_STREAM_DATA", MaxStreamDataFrame{4, 65536}, "11 04 80010000", true},
      {"MAX_STREAMS bidi", MaxStreamsFrame{true, 100}, "12 4064", true},
      {"MAX_STREAMS uni at 2^60", MaxStreamsFrame{false, std::uint64_t{1} << 60}, "13 d000000000000000",
       true},
      {"DATA_BLOCKED", DataBlockedFrame{1234}, "14 44d2", true},
      {"STREAM_DATA_BLOCKED", StreamDataBlockedFrame{8, 50}, "15 08 32", true},
      {"STREAMS_BLOCKED bidi", StreamsBlockedFrame{true, 2}, "16 02", true},
      {"STREAMS_BLOCKED uni", StreamsBlockedFrame{false, 0}, "17 00", true},
      {"NEW_CONNECTION_ID", new_connection_id(2, 1), "18 02 01 04 0a0b0c0d" + token, true},
      {"RETIRE_CONNECTION_ID", RetireConnectionIdFrame{7}, "19 07", true},
      {"PATH_CHALLENGE", PathChallengeFrame{{1, 2, 3, 4, 5, 6, 7, 8}}, "1a 0102030405060708", true},
      {"PATH_RESPONSE", PathResponseFrame{{8, 7, 6, 5, 4, 3, 2, 1}}, "1b 0807060504030201", true},
      {"CONNECTION_CLOSE transport", ConnectionCloseFrame{false, 0x0a, 0x08, kBad}, "1c 0a 08 03 626164",
       true},
      {"CONNECTION_CLOSE application", ConnectionCloseFrame{true, 0x101, 0, kBye}, "1d 4101 03 627965", true},
      {"HANDSHAKE_DONE", HandshakeDoneFrame{}, "1e", true},
      {"DATAGRAM with length", DatagramFrame{kHi, true}, "31 02 6869", true},
      {"DATAGRAM to the end", DatagramFrame{kHi, false}, "30 6869", false},
  };
}

TEST(QuicFrames, EveryTypeWritesItsBytesAndReadsBack) {
  for (const FrameCase& c : every_frame()) {
    SCOPED_TRACE(c.name);
    const std::string hex = without_spaces(c.hex);
    // Larger than the longest row, so room cannot be the reason for a failure here; the exact-fit
    // limit is tried at the end of the loop.
    std::vector<std::uint8_t> out(128);
    auto written = emit_frame(c.frame, out);
    ASSERT_TRUE(written);
    out.resize(*written);
    EXPECT_EQ(to_hex(out), hex);
    // Three sources of the size must agree: what emit_frame returned, what encoded_size predicts
    // and, below, what parse_frame consumed.
    EXPECT_EQ(encoded_size(c.frame), out.size());

    auto parsed = parse_frame(out);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->frame == c.frame);
    EXPECT_EQ(parsed->type, wire_type(c.frame));
    EXPECT_EQ(parsed->length, out.size());

    // Followed by another frame, a frame with a length stops where it should.
    auto followed = out;
    // 0x01 is a PING, a valid frame by itself, so a parser that runs on shows up as a wrong length
    // and not as an error.
    followed.push_back(0x01);
    auto first = parse_frame(followed);
    ASSERT_TRUE(first);
    // A STREAM or DATAGRAM without a length takes the extra byte as its own data, so its length
    // rightly grows by one. For such rows it is enough that the parse succeeds.
    if (c.every_cut_fails) {
      EXPECT_EQ(first->length, out.size());
    }

    // One byte short of the buffer is no room.
    if (!out.empty()) {
      std::vector<std::uint8_t> small(out.size() - 1);
      // NoRoom, not BadFields: the caller can tell a full packet from a frame that could not be
      // written into any buffer.
      EXPECT_EQ(emit_frame(c.frame, small).error(), EmitError::NoRoom);
    }
  }
}

TEST(QuicFrames, CutFrameIsFrameEncodingError) {
  for (const FrameCase& c : every_frame()) {
    if (!c.every_cut_fails) continue;
    SCOPED_TRACE(c.name);
    const auto bytes = from_hex(without_spaces(c.hex));
    // Starts at zero, so empty input has to be an error too. For CRYPTO, "06 00 03 616263", a cut
    // of 5 leaves a length of 3 with two bytes behind it.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      SCOPED_TRACE(cut);
      auto parsed = parse_frame(std::span(bytes).first(cut));
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().code, TransportErrorCode::FrameEncodingError);
      // With nothing read there is no type to report. Beyond that the first byte is the whole
      // type, since the types in the table are below 0x40 and fit a one-byte varint; a longer type
      // would need decoding before this comparison.
      if (cut > 0) {
        EXPECT_EQ(parsed.error().frame_type, bytes[0]);
      }
    }
  }
}

TEST(QuicFrames, FieldsOutsideTheirLimits) {
  const std::string token(32, '1');
  struct Case {
    const char* name;
    std::string hex;
    TransportErrorCode code;
    // The decoded type, not the raw bytes: 4040 is reported as 0x40 and 4001 as kPing.
    std::uint64_t frame_type;
  };
  const auto encoding = TransportErrorCode::FrameEncodingError;
  const auto violation = TransportErrorCode::ProtocolViolation;
  // The ACK rows each step one below packet 0: 5 - 6 = -1 in the first; smallest 3, then 3 - 2 - 2
  // = -1 for the gap; largest 8, then 8 - 9 = -1 for the length. In the CRYPTO and STREAM rows the
  // offset is 2^62 - 1 itself and one byte of data carries the end past it. d000000000000001 is
  // 2^60 + 1, one above the value every_frame() accepts. 4001 spells 1 in more bytes than it
  // needs, a protocol violation, while 4040 is the shortest form of 64 and merely unknown.
  const Case cases[] = {
      {"ACK first range below zero", "02 05 00 00 06", encoding, kAck},
      {"ACK gap below zero", "02 05 00 01 02 02 00", encoding, kAck},
      {"ACK range length below zero", "02 0a 00 01 00 00 09", encoding, kAck},
      {"ACK claiming 2^32 ranges", "02 05 00 c0000000ffffffff 00 00 00", encoding, kAck},
      {"CRYPTO past 2^62 - 1", "06 ffffffffffffffff 01 00", encoding, kCrypto},
      {"STREAM past 2^62 - 1", "0e 00 ffffffffffffffff 01 00", encoding, 0x0e},
      {"empty NEW_TOKEN", "07 00", encoding, kNewToken},
      {"MAX_STREAMS past 2^60", "12 d000000000000001", encoding, kMaxStreamsBidi},
      {"STREAMS_BLOCKED past 2^60", "17 d000000000000001", encoding, kStreamsBlockedUni},
      {"NEW_CONNECTION_ID without an id", "18 01 00 00" + token, encoding, kNewConnectionId},
      {"NEW_CONNECTION_ID of 21 bytes", "18 01 00 15" + std::string(42, 'a') + token, encoding,
       kNewConnectionId},
      {"retire_prior_to past the sequence", "18 01 02 04 0a0b0c0d" + token, encoding, kNewConnectionId},
      {"unknown type", "1f", encoding, 0x1f},
      {"unknown two-byte type", "4040", encoding, 0x40},
      {"PING in two bytes", "4001", violation, kPing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_frame(from_hex(without_spaces(c.hex)));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().code, c.code);
    EXPECT_EQ(parsed.error().frame_type, c.frame_type);
  }
}

TEST(QuicFrames, EmitRefusesWhatTheFormatCannotSay) {
  // Ample for these small frames, so a refusal has to come from the fields and not from lack of
  // space.
  std::vector<std::uint8_t> out(64);
  // An ACK gap is written as previous smallest minus next largest minus 2. For {5, 9} then {3, 4}
  // that is 5 - 4 - 2 = -1, which no unsigned field can hold; the next range would have to end at
  // 3 or lower.
  const Frame refused[] = {
      AckFrame{},                            // no range
      AckFrame{0, {{5, 4}}, {}},             // smallest above largest
      AckFrame{0, {{5, 9}, {3, 4}}, {}},     // adjacent ranges leave no gap
      AckFrame{0, {{5, 9}, {7, 8}}, {}},     // not descending
      new_connection_id(1, 2),               // retires ids not yet issued
      NewConnectionIdFrame{},                // empty id
      MaxDataFrame{std::uint64_t{1} << 62},  // no varint holds it
      PaddingFrame{0},
  };
  for (const Frame& f : refused) {
    EXPECT_EQ(emit_frame(f, out).error(), EmitError::BadFields) << wire_type(f);
  }
}

// RFC 9000 Table 3 and RFC 9221 §4: I Initial, 0 0-RTT, H Handshake, 1 1-RTT.
TEST(QuicPacketPayload, FramesOnlyWherePacketTypeAllowsThem) {
  struct Rule {
    std::uint64_t type;
    const char* packets;
  };
  // STREAM spreads its flags over types 0x08 to 0x0f, and the two ends stand for that range here.
  const Rule rules[] = {
      {kPadding, "I0H1"},
      {kPing, "I0H1"},
      {kAck, "IH1"},
      {kAckEcn, "IH1"},
      {kResetStream, "01"},
      {kStopSending, "01"},
      {kCrypto, "IH1"},
      {kNewToken, "1"},
      {0x08, "01"},
      {0x0f, "01"},
      {kMaxData, "01"},
      {kMaxStreamData, "01"},
      {kMaxStreamsBidi, "01"},
      {kMaxStreamsUni, "01"},
      {kDataBlocked, "01"},
      {kStreamDataBlocked, "01"},
      {kStreamsBlockedBidi, "01"},
      {kStreamsBlockedUni, "01"},
      {kNewConnectionId, "01"},
      {kRetireConnectionId, "01"},
      {kPathChallenge, "01"},
      {kPathResponse, "1"},
      {kConnectionClose, "I0H1"},
      {kConnectionCloseApplication, "01"},
      {kHandshakeDone, "1"},
      {kDatagram, "01"},
      {kDatagramWithLength, "01"},
  };
  const std::pair<PacketType, char> packets[] = {{PacketType::Initial, 'I'},
                                                 {PacketType::ZeroRtt, '0'},
                                                 {PacketType::Handshake, 'H'},
                                                 {PacketType::OneRtt, '1'}};
  for (const Rule& rule : rules) {
    for (const auto& [packet, letter] : packets) {
      // A letter absent from the string is an expectation as well: the frame type must be refused
      // in that packet type, so each rule makes four checks.
      const bool allowed = std::string_view(rule.packets).find(letter) != std::string_view::npos;
      EXPECT_EQ(frame_allowed_in(rule.type, packet), allowed) << "type " << rule.type << " in " << letter;
    }
  }

  // Through the reader: a STREAM frame in a Handshake packet closes the connection.
  const auto payload = from_hex(
      "01"
      "0a04026869");
  PayloadReader reader(payload, PacketType::Handshake);
  auto ping = reader.next();
  // Two layers: the outer value says that reading worked, the inner one that there was a frame.
  // The end of the payload is a success with an empty inner value.
  ASSERT_TRUE(ping && *ping);
  EXPECT_EQ((*ping)->type, kPing);
  auto stream = reader.next();
  ASSERT_FALSE(stream);
  // The expected reason is copied from the actual error, so the comparison pins the code and the
  // frame type and leaves the wording free.
  EXPECT_EQ(stream.error(),
            (TransportError{TransportErrorCode::ProtocolViolation, 0x0a, stream.error().reason}));
  // After a refusal the reader reports the end; it neither repeats the error nor goes on to hand
  // out the refused frame.
  auto after = reader.next();
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

TEST(QuicPacketPayload, ReadsFramesInOrderAndRefusesAnEmptyPayload) {
  // RFC 9001 Appendix A.3's server Initial: an ACK, then the ServerHello in CRYPTO.
  const std::string server_hello =
      "020000560303eefce7f7b37ba1d1632e96677825ddf73988cfc79825df566dc5430b9a045a1200130100002e00330024001d00"
      "20"
      "9d3c940d89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9da1a002b00020304";
  // The CRYPTO header 06 00 405a gives offset 0 and length 0x5a, 90 bytes, which is exactly the
  // ServerHello, so the payload ends with that frame.
  const auto payload = from_hex(
      "0200000000"
      "0600405a" +
      server_hello);
  PayloadReader reader(payload, PacketType::Initial);
  auto ack = reader.next();
  ASSERT_TRUE(ack && *ack);
  const Frame expected_ack = AckFrame{0, {{0, 0}}, {}};
  EXPECT_TRUE((*ack)->frame == expected_ack);
  auto crypto = reader.next();
  ASSERT_TRUE(crypto && *crypto);
  const auto& frame = std::get<CryptoFrame>((*crypto)->frame);
  EXPECT_EQ(frame.offset, 0u);
  EXPECT_EQ(to_hex(frame.data), server_hello);
  auto end = reader.next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);

  // Having no frame at all is a violation on the first call, unlike running out after some frames,
  // which is a normal end.
  PayloadReader empty({}, PacketType::OneRtt);
  auto none = empty.next();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, TransportErrorCode::ProtocolViolation);
}

}  // namespace
}  // namespace kuvo_quic
