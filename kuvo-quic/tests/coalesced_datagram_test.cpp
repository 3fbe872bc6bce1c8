// Whole datagrams: packets built by our header and frame writers, protected with the
// provider's keys, coalesced, then split, unprotected and read back; RFC 9001's client
// Initial rebuilt byte for byte; and the datagrams the reader cuts short.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kuvo-quic/coalesced_datagram.h"
#include "kuvo-quic/frame_codec.h"
#include "kuvo-quic/key.h"
#include "kuvo-quic/packet_number.h"
#include "kuvo-quic/packet_payload.h"
#include "kuvo-quic/padding_rules.h"
#include "kuvo-quic/suite.h"
#include "kuvo-quic/tests/test_hex.h"

namespace kuvo_quic {
namespace {

using kuvo_quic_test::from_hex;
using kuvo_quic_test::to_hex;

// Dereferences the result unchecked, so the hex must spell an id of a length that ConnectionId
// accepts.
ConnectionId id_of(std::string_view hex) { return *ConnectionId::from(from_hex(hex)); }

// Holds references, so the keys must outlive the append_packet() call it is passed to.
struct SendKeys {
  const HeaderProtectionKey& header;
  const PacketProtectionKey& packet;
};

// Appends one protected packet. `last_with_initial`: the datagram carries an Initial
// and this packet ends it, so it is padded to the datagram minimum.
void append_packet(std::vector<std::uint8_t>& datagram, const std::variant<LongHeader, ShortHeader>& header,
                   const std::vector<Frame>& frames, SendKeys keys, bool last_with_initial) {
  const std::size_t start = datagram.size();
  // Scratch room for one packet. The span below is taken after this resize, since growing the
  // vector may move its storage.
  datagram.resize(start + 1500);
  const auto out = std::span(datagram).subspan(start);
  const auto* long_header = std::get_if<LongHeader>(&header);
  const auto layout = long_header ? emit_long_header(*long_header, out)
                                  : emit_short_header(std::get<ShortHeader>(header), out);
  // ASSERT macros need a void function and return from this helper alone; the calling test
  // continues, with the scratch bytes still in the datagram.
  ASSERT_TRUE(layout);
  // Counts from the start of this packet, not of the datagram.
  std::size_t end = layout->header_length;
  for (const Frame& frame : frames) {
    auto written = emit_frame(frame, out.subspan(end));
    ASSERT_TRUE(written);
    end += *written;
  }
  // The packet number is the last header field, so its length is the distance from its offset to
  // the header's end.
  const std::size_t pn_length = layout->header_length - layout->packet_number_offset;
  // Two needs, and the larger covers both. Header protection samples 16 bytes starting 4 bytes
  // after the packet number's offset, so a tiny payload must be extended; the datagram minimum
  // counts the earlier packets (start) and the tag still to come.
  const std::size_t padding =
      std::max(sample_padding(pn_length, end - layout->header_length),
               initial_datagram_padding(start + end + kPacketTagLength, last_with_initial));
  if (padding > 0) end += *emit_frame(PaddingFrame{padding}, out.subspan(end));
  // Reserves the tag's place at the end of the span that seal_packet() receives.
  end += kPacketTagLength;
  if (long_header) {
    // Length covers the packet number, the payload and the tag. It must be final before sealing,
    // because the header is authenticated with the payload. Short headers have no such field.
    ASSERT_TRUE(set_long_header_length(out, *layout, end - layout->packet_number_offset));
  }
  const std::uint64_t number =
      long_header ? long_header->packet_number : std::get<ShortHeader>(header).packet_number;
  // Sealing comes before masking: the mask is computed from a sample of the ciphertext, and the
  // authenticated header is the unmasked one.
  ASSERT_TRUE(keys.packet.seal_packet(number, out.first(end), layout->header_length));
  ASSERT_TRUE(keys.header.mask_header(layout->packet_number_offset, out.first(end)));
  // Cuts the unused scratch room so the next packet starts right behind this one.
  datagram.resize(start + end);
}

// Points at keys the test owns; open_datagram() asks for a pair by packet type.
struct ReceiveKeys {
  const HeaderProtectionKey* header;
  const PacketProtectionKey* packet;
};

struct OpenedPacket {
  PacketType type;
  std::uint64_t number;
  std::vector<Frame> frames;
  std::vector<std::uint8_t> plaintext;  // the frames' views point here
};

// What a receiver does: split, remove header protection, recover the number, open,
// read the frames.
std::vector<OpenedPacket> open_datagram(std::vector<std::uint8_t> datagram, const HeaderContext& context,
                                        const std::function<ReceiveKeys(PacketType)>& keys_for) {
  // The datagram is a by-value copy, because removing header protection rewrites its bytes; the
  // caller's stays protected.
  std::vector<OpenedPacket> opened;
  DatagramReader reader(datagram, context);
  while (auto packet = reader.next()) {
    // Throws for a header without a packet number, so this helper suits neither Retry nor Version
    // Negotiation.
    const auto& numbered = std::get<NumberedPacket>(packet->header);
    const auto bytes = std::span(datagram).subspan(packet->offset, packet->length);
    const ReceiveKeys keys = keys_for(numbered.type);
    // Must precede reading the number's length, since the mask also covers the low bits of the
    // first byte that hold it.
    EXPECT_TRUE(keys.header->unmask_header(numbered.packet_number_offset, bytes));
    const std::size_t pn_length = packet_number_length_of(bytes[0]);
    const std::uint64_t truncated =
        read_truncated_packet_number(bytes, numbered.packet_number_offset, pn_length);
    const std::size_t header_length = numbered.packet_number_offset + pn_length;
    // No largest received number is supplied, so the number is recovered as for the first packet
    // of its space; the tests send small numbers that fit this.
    OpenedPacket out{numbered.type, decode_packet_number(std::nullopt, truncated, pn_length), {}, {}};
    // The unmasked header goes in as associated data and has to equal the bytes that were sealed;
    // the rest is ciphertext and tag.
    auto plaintext =
        keys.packet->open_packet(out.number, bytes.first(header_length), bytes.subspan(header_length));
    EXPECT_TRUE(plaintext);
    if (!plaintext) return opened;
    out.plaintext.assign(plaintext->begin(), plaintext->end());
    // Moved into place before its frames are read, so their views refer to the stored plaintext.
    // When the outer vector grows, it moves its elements, and a moved vector keeps its heap
    // buffer, so the views stay valid.
    opened.push_back(std::move(out));
    PayloadReader frames(opened.back().plaintext, numbered.type);
    while (true) {
      auto frame = frames.next();
      EXPECT_TRUE(frame);
      // Two ways out: an error, already reported by the expectation above, or an empty optional at
      // the payload's end.
      if (!frame || !*frame) break;
      opened.back().frames.push_back((*frame)->frame);
    }
  }
  // Every byte must have belonged to a packet that was handed out.
  EXPECT_EQ(reader.dropped_bytes(), 0u);
  return opened;
}

const std::vector<std::uint8_t> kClientHello = from_hex(
    "010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e86804fe3a47f06a2b69484c00000413011302010000c0000000"
    "10"
    "000e00000b6578616d706c652e636f6dff01000100000a00080006001d0017001800100007000504616c706e0005000501000000"
    "0000"
    "330026"
    "0024001d00209370b2c9caa47fbabaf4fe99ba5ad2bb95b21b2c51f75caf87c8ee4b0f2ad3d1002b0003020304000d0010000e04"
    "03050"
    "306030"
    "203080408050806002d00020101001c00024001003900320408ffffffffffffffff05048000ffff07048000ffff0801100104800"
    "075300"
    "901"
    "100f088394c8f03e51570806048000ffff");

TEST(QuicDatagram, ClientInitialOfRfc9001IsRebuiltBytePerByte) {
  // Initial keys are derived from the client's first destination id, so the same eight bytes serve
  // as key input and as the header's destination.
  const auto rfc_id = from_hex("8394c8f03e515708");
  auto keys = initial_keys(rfc_id, Side::Client, kVersionIndexV1);
  ASSERT_TRUE(keys);
  std::vector<std::uint8_t> datagram;
  // Packet number 2 in 4 bytes, with empty source id and token. The true flag asks for the padding
  // that brings the datagram to the minimum.
  append_packet(datagram, LongHeader{PacketType::Initial, kQuicV1, id_of("8394c8f03e515708"), {}, {}, 2, 4},
                {CryptoFrame{0, kClientHello}}, {keys->local_header, keys->local_packet}, true);
  EXPECT_EQ(datagram.size(), kMinInitialDatagramSize);
  // 76 digits are 38 bytes: the 22-byte header, with its number masked, and the first 16 bytes of
  // ciphertext. The Length field 449e reads as 1182, which is 1200 minus the 18 bytes up to and
  // including that field.
  EXPECT_EQ(to_hex(datagram).substr(0, 76),
            "c000000001088394c8f03e5157080000449e7b9aec34d1b1c98dd7689fb8ec11d242b123dc9b");
}

// The server's first flight in one datagram: Initial, Handshake and 1-RTT.
TEST(QuicDatagram, InitialHandshakeAndOneRttCoalesced) {
  const auto client_id = id_of("c1c2c3c4c5c6c7c8");
  const auto server_id = id_of("5e5e5e5e");
  const auto original_id = from_hex("0011223344556677");
  // Both sides derive from the same id, so what the server seals with its local keys opens with
  // the client's remote keys.
  auto server_initial = initial_keys(original_id, Side::Server, kVersionIndexV1);
  auto client_initial = initial_keys(original_id, Side::Client, kVersionIndexV1);
  // 64 hex digits make a 32-byte secret, the SHA-256 output length that both suites here use.
  auto handshake = direction_keys(aes128_gcm_sha256(), from_hex(std::string(64, 'a')));
  auto application = direction_keys(chacha20_poly1305_sha256(), from_hex(std::string(64, 'b')));
  ASSERT_TRUE(server_initial && client_initial && handshake && application);

  const auto server_hello = from_hex(std::string(180, '5'));
  const auto encrypted_extensions = from_hex(std::string(600, 'e'));
  const auto stream_data = from_hex("68656c6c6f");
  const std::vector<Frame> initial_frames = {AckFrame{0, {{0, 0}}, {}}, CryptoFrame{0, server_hello}};
  const std::vector<Frame> handshake_frames = {CryptoFrame{0, encrypted_extensions}};
  // Stream 3 has both low bits set, so it is the server's first unidirectional stream.
  const std::vector<Frame> one_rtt_frames = {HandshakeDoneFrame{},
                                             StreamFrame{3, 0, stream_data, true, false}};

  std::vector<std::uint8_t> datagram;
  // Unpadded on purpose: the frames read back are compared with exactly those written, and a
  // PADDING frame would show up as an extra one.
  append_packet(datagram, LongHeader{PacketType::Initial, kQuicV1, client_id, server_id, {}, 0, 1},
                initial_frames, {server_initial->local_header, server_initial->local_packet}, false);
  append_packet(datagram, LongHeader{PacketType::Handshake, kQuicV1, client_id, server_id, {}, 0, 2},
                handshake_frames, {handshake->header, handshake->packet}, false);
  // Has to come last, because a short header carries no Length and its packet takes the rest of
  // the datagram.
  append_packet(datagram, ShortHeader{client_id, false, false, 0, 1}, one_rtt_frames,
                {application->header, application->packet}, false);

  // The reader needs the id length from outside, since a short header does not state how long its
  // destination id is.
  auto opened = open_datagram(datagram, HeaderContext{client_id.length, false}, [&](PacketType type) {
    if (type == PacketType::Initial)
      return ReceiveKeys{&client_initial->remote_header, &client_initial->remote_packet};
    // One key object both seals and opens here, unlike the Initial keys with their local and
    // remote halves.
    if (type == PacketType::Handshake) return ReceiveKeys{&handshake->header, &handshake->packet};
    return ReceiveKeys{&application->header, &application->packet};
  });
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(opened[0].type, PacketType::Initial);
  EXPECT_EQ(opened[0].frames, initial_frames);
  EXPECT_EQ(opened[1].type, PacketType::Handshake);
  EXPECT_EQ(opened[1].frames, handshake_frames);
  EXPECT_EQ(opened[2].type, PacketType::OneRtt);
  EXPECT_EQ(opened[2].frames, one_rtt_frames);
}

// The client's Initial ACK and Handshake Finished: the padding goes into the last packet.
TEST(QuicDatagram, ClientFlightWithAnInitialIsPaddedTo1200) {
  const auto server_id = id_of("5e5e5e5e");
  const auto original_id = from_hex("0011223344556677");
  auto client_initial = initial_keys(original_id, Side::Client, kVersionIndexV1);
  auto handshake = direction_keys(aes128_gcm_sha256(), from_hex(std::string(64, 'a')));
  ASSERT_TRUE(client_initial && handshake);
  // 72 digits are 36 bytes, the size of a TLS Finished message with SHA-256: a 4-byte header and
  // 32 bytes of data.
  const auto finished = from_hex(std::string(72, 'f'));
  std::vector<std::uint8_t> datagram;
  append_packet(datagram, LongHeader{PacketType::Initial, kQuicV1, server_id, id_of("c1c2"), {}, 1, 1},
                {AckFrame{0, {{0, 0}}, {}}}, {client_initial->local_header, client_initial->local_packet},
                false);
  // Taken before the second packet is added, because the expected padding depends on it.
  const std::size_t initial_length = datagram.size();
  append_packet(datagram, LongHeader{PacketType::Handshake, kQuicV1, server_id, id_of("c1c2"), {}, 0, 1},
                {CryptoFrame{0, finished}}, {handshake->header, handshake->packet}, true);
  EXPECT_EQ(datagram.size(), kMinInitialDatagramSize);

  auto server_initial = initial_keys(original_id, Side::Server, kVersionIndexV1);
  ASSERT_TRUE(server_initial);
  auto opened = open_datagram(datagram, {}, [&](PacketType type) {
    if (type == PacketType::Initial)
      return ReceiveKeys{&server_initial->remote_header, &server_initial->remote_packet};
    return ReceiveKeys{&handshake->header, &handshake->packet};
  });
  ASSERT_EQ(opened.size(), 2u);
  const Frame crypto = CryptoFrame{0, finished};
  // 1 + 4 + (1 + 4) + (1 + 2) + 2 + 1 = 16: the ids take 4 and 2 bytes, each behind a length byte,
  // and the packet number takes one.
  const std::size_t handshake_header = 16;  // first byte, version, two ids, length, number
  // The padding run reads back as a single frame. An Initial of 38 bytes and a CRYPTO frame of 39
  // would leave 1200 - 38 - 16 - 39 - 16 = 1091 bytes.
  const std::vector<Frame> expected = {
      crypto, PaddingFrame{kMinInitialDatagramSize - initial_length - handshake_header -
                           encoded_size(crypto) - kPacketTagLength}};
  EXPECT_EQ(opened[1].frames, expected);
}

// Headers only: the reader's splitting needs no keys.
std::vector<std::uint8_t> plain_long_packet(PacketType type, const ConnectionId& destination,
                                            std::size_t following) {
  std::vector<std::uint8_t> packet(64);
  auto layout = emit_long_header(LongHeader{type, kQuicV1, destination, id_of("aa"), {}, 0, 1}, packet);
  EXPECT_TRUE(set_long_header_length(packet, *layout, following));
  // Length counts from the packet number, so the packet ends at that offset plus the given count.
  // A Handshake packet with an 8-byte and a 1-byte id has 18 bytes before the number, so 40
  // following bytes make 58.
  packet.resize(layout->packet_number_offset + following, 0x77);
  return packet;
}

TEST(QuicDatagram, SplittingSkipsForeignPacketsAndStopsAtUnreadableOnes) {
  const auto ours = id_of("0102030405060708");
  const auto other = id_of("0807060504030201");
  const auto initial = plain_long_packet(PacketType::Initial, ours, 30);
  const auto foreign = plain_long_packet(PacketType::Handshake, other, 25);
  const auto handshake = plain_long_packet(PacketType::Handshake, ours, 40);
  // Same as the handshake packet above; its case removes the last byte, so Length points one byte
  // past the end.
  const auto cut = plain_long_packet(PacketType::Handshake, ours, 40);

  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> parts;
    std::vector<std::size_t> lengths;  // of the packets handed out
    std::size_t dropped;
    std::optional<HeaderError> error;
  };
  // 0x41 has the long-header bit clear and the fixed bit set. Our id follows directly, with no
  // length byte, and filler brings the packet to 60 bytes.
  std::vector<std::uint8_t> short_packet = {0x41};
  short_packet.insert(short_packet.end(), ours.view().begin(), ours.view().end());
  short_packet.resize(60, 0x99);
  const auto retry = from_hex("f0000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba");
  // A zero first byte has the fixed bit clear, so the reader cannot take it for a QUIC packet.
  const std::vector<std::uint8_t> zeros(20, 0);
  // Dropped bytes count both skipped and unreadable packets, but an error is expected just for the
  // unreadable ones. A foreign id leaves the rest of the datagram readable, so the packet behind
  // it is still handed out.
  const Case cases[] = {
      {"a later packet for another id is skipped",
       {initial, foreign, handshake},
       {initial.size(), handshake.size()},
       foreign.size(),
       std::nullopt},
      {"trailing zeros end the datagram",
       {initial, zeros},
       {initial.size()},
       zeros.size(),
       HeaderError::FixedBitClear},
      {"a length past the end drops the packet",
       {initial, std::vector(cut.begin(), cut.end() - 1)},
       {initial.size()},
       cut.size() - 1,
       HeaderError::TooShort},
      {"a short header runs to the end",
       {short_packet, initial},
       {short_packet.size() + initial.size()},
       0,
       std::nullopt},
      {"Initial then a short header",
       {initial, short_packet},
       {initial.size(), short_packet.size()},
       0,
       std::nullopt},
      {"a Retry runs to the end", {retry}, {retry.size()}, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> datagram;
    for (const auto& part : c.parts) datagram.insert(datagram.end(), part.begin(), part.end());
    DatagramReader reader(datagram, HeaderContext{ours.length, false});
    std::vector<std::size_t> lengths;
    std::size_t expected_offset = 0;
    while (auto packet = reader.next()) {
      lengths.push_back(packet->length);
      // A lower bound, not equality, since a skipped packet leaves a gap. In the first case the
      // Initial ends at 49 and the foreign packet takes 43 bytes, so the next offset is 92.
      EXPECT_GE(packet->offset, expected_offset);
      expected_offset = packet->offset + packet->length;
    }
    EXPECT_EQ(lengths, c.lengths);
    EXPECT_EQ(reader.dropped_bytes(), c.dropped);
    EXPECT_EQ(reader.error(), c.error);
    // A finished reader stays finished, whether it ran out of bytes or stopped at an error.
    EXPECT_FALSE(reader.next());
  }
}

}  // namespace
}  // namespace kuvo_quic
