// Packet protection against RFC 9001 Appendix A and an independent Python derivation.
#include <gtest/gtest.h>
#include <openssl/aes.h>
#include <openssl/err.h>

#include <array>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "kuvo-quic/hmac.h"
#include "kuvo-quic/key.h"
#include "kuvo-quic/key_update.h"
#include "kuvo-quic/retry.h"
#include "kuvo-quic/secret.h"
#include "kuvo-quic/suite.h"
#include "kuvo-quic/tests/test_hex.h"

namespace kuvo_quic {
namespace {

using kuvo_quic_test::from_hex;
using kuvo_quic_test::to_hex;

// Follows packet protection from a connection id or traffic secret to protected bytes and back,
// then checks the Retry tag, HMAC, key updates and suite limits around it. Expected values come
// from hex constants and from lines printed by a Python script, so both the derivation and the
// finished packets have a second source. Sealing comes before header masking, because the mask is
// drawn from the sealed bytes, and opening undoes the two in reverse. Some tests also read
// OpenSSL's error queue, to see that an expected failure leaves no entry behind.
const std::string kRfcDestinationId = "8394c8f03e515708";
const std::string kClientInitialSecret = "c0002e8dc0d66b261d98970b9c675985f1c757edf601b6547f4a34acba6df9a9";
const std::string kServerInitialSecret = "3c1d363544c85cd2c0ab6b32a666ab4960da78f39e81119206d91afd5109689a";
// Unlike the two Initial secrets this one is not derived from the connection id. It keys the
// ChaCha20 packet and is also the starting point of the key update test.
const std::string kChachaSecret = "9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1";

// The CRYPTO frame of the client Initial of Appendix A.2 (padding follows to 1162 bytes).
const std::string kClientCryptoFrame =
    "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e86804fe3a47f06a2b69484c00000413011302010000"
    "c000000010"
    "000e00000b6578616d706c652e636f6dff01000100000a00080006001d0017001800100007000504616c706e0005000501000000"
    "0000330026"
    "0024001d00209370b2c9caa47fbabaf4fe99ba5ad2bb95b21b2c51f75caf87c8ee4b0f2ad3d1002b0003020304000d0010000e04"
    "0305030603"
    "0203080408050806002d00020101001c00024001003900320408ffffffffffffffff05048000ffff07048000ffff080110010480"
    "0075300901"
    "100f088394c8f03e51570806048000ffff";

// The script path is relative, so the test must run from the directory that holds kuvo-quic. The
// arguments reach a shell unquoted and must stay plain words. A pipe that cannot open gives no
// lines, and the script's exit status is dropped, so callers assert the number of lines before
// they index the result.
std::vector<std::string> run_python(const std::string& args) {
  const std::string command = "/usr/bin/python3 kuvo-quic/tests/quic_vectors.py " + args;
  std::vector<std::string> lines;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return lines;
  std::string all;
  std::array<char, 4096> chunk{};
  while (std::size_t n = fread(chunk.data(), 1, chunk.size(), pipe)) all.append(chunk.data(), n);
  pclose(pipe);
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Expands with SHA-256 whatever suite the secret belongs to, so it suits the AES-128 secrets used
// here but not a SHA-384 one. The length sets the size of the output buffer, which tells
// expand_label how much to produce.
std::string label_hex(const std::string& secret_hex, std::string_view label, std::size_t length) {
  const auto secret = from_hex(secret_hex);
  std::vector<std::uint8_t> out(length);
  EXPECT_TRUE(expand_label(EVP_sha256(), secret, label, out));
  return to_hex(out);
}

TEST(QuicInitialKeys, Rfc9001AppendixA1) {
  struct Row {
    Side side;
    std::string secret, key, iv, hp;
  };
  const Row rows[] = {
      {Side::Client, kClientInitialSecret, "1f5618da7f60945e5304e2d190aad669", "fac4e652c3ad6264f57e9f16",
       "9f50449e04a0e810283a1e9933adedd2"},
      {Side::Server, kServerInitialSecret, "cf3387e508d8f1cd226d14f0c5eb063d", "0aa97eb853db4e6a72379aeb",
       "c206b8d9b9f0f37644430b490eeaa314"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    auto pair = initial_secrets(from_hex(kRfcDestinationId), row.side, kVersionIndexV1);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->suite->name, "Aes128GcmSha256");
    EXPECT_EQ(to_hex(pair->write.view()), row.secret);
    // Derived from the row's own secret and not from the pair, so a failure here points at the
    // label expansion and one above at the secret.
    EXPECT_EQ(label_hex(row.secret, "quic key", 16), row.key);
    EXPECT_EQ(label_hex(row.secret, "quic iv", 12), row.iv);
    EXPECT_EQ(label_hex(row.secret, "quic hp", 16), row.hp);
    auto keys = initial_keys(from_hex(kRfcDestinationId), row.side, kVersionIndexV1);
    ASSERT_TRUE(keys);
    // The nonce is the IV XORed with the packet number, so number 0 shows the IV unchanged.
    EXPECT_EQ(to_hex(keys->local_packet.nonce(0)), row.iv);
  }
  auto client = initial_secrets(from_hex(kRfcDestinationId), Side::Client, kVersionIndexV1);
  ASSERT_TRUE(client);
  // What one side writes the other reads: the client's read secret has to be the server's write
  // secret.
  EXPECT_EQ(to_hex(client->read.view()), kServerInitialSecret);
}

TEST(QuicInitialKeys, DraftSaltMatchesIndependentDerivation) {
  // Two lines come back, client first and then server, each holding key, IV and header key parted
  // by single spaces. The string built below has to match that layout exactly.
  const auto python = run_python("initial draft29 " + kRfcDestinationId);
  ASSERT_EQ(python.size(), 2u);
  struct Row {
    int version_index;
    bool draft_salt;
  };
  // Indexes 3 and 4 sit on either side of the change of salt, so an off-by-one in the choice would
  // fail one of them.
  for (const Row row : {Row{0, true}, Row{3, true}, Row{4, false}, Row{kVersionIndexV1, false}}) {
    SCOPED_TRACE(row.version_index);
    for (Side side : {Side::Client, Side::Server}) {
      auto pair = initial_secrets(from_hex(kRfcDestinationId), side, row.version_index);
      ASSERT_TRUE(pair);
      const std::string secret = to_hex(pair->write.view());
      const std::string keys = label_hex(secret, "quic key", 16) + " " + label_hex(secret, "quic iv", 12) +
                               " " + label_hex(secret, "quic hp", 16);
      const std::string& draft = python[side == Side::Client ? 0 : 1];
      if (row.draft_salt) {
        EXPECT_EQ(keys, draft);
      } else {
        EXPECT_NE(keys, draft);
        // Differing from the draft keys would hold for a wrong salt too, so the secret is also
        // pinned to its known value.
        EXPECT_EQ(secret, side == Side::Client ? kClientInitialSecret : kServerInitialSecret);
      }
    }
  }
}

// The packet number offset is the header size minus pn_length. The low two bits of the first
// header byte must hold pn_length - 1, as c3 does for 4 and 42 for 3, since the way back reads the
// length from there. The suite pointer does not own its target.
struct ProtectedPacket {
  std::string name;
  const QuicSuite* suite;
  std::string sender_secret;
  std::uint64_t packet_number;
  std::string header;  // unprotected, ends with the packet number
  std::size_t pn_length;
  std::string payload;
  std::string protected_prefix;  // the Appendix's bytes (all of them, or header and sample)
  bool whole_packet_from_python;
};

std::vector<std::uint8_t> seal_and_mask(const DirectionKeys& keys, const ProtectedPacket& p,
                                        const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> packet = from_hex(p.header);
  const std::size_t header_length = packet.size();
  packet.insert(packet.end(), payload.begin(), payload.end());
  // Sealing works in place and writes the tag into the end of the buffer, so the room for it has
  // to exist before the call.
  packet.resize(packet.size() + kPacketTagLength);
  EXPECT_TRUE(keys.packet.seal_packet(p.packet_number, packet, header_length));
  // Must follow the seal: the sample comes from the ciphertext, and the seal authenticates the
  // header in its unmasked form.
  EXPECT_TRUE(keys.header.mask_header(header_length - p.pn_length, packet));
  return packet;
}

TEST(QuicPacketProtection, Rfc9001AppendixPacketsSealAndOpen) {
  std::string client_payload = kClientCryptoFrame;
  // Two hex digits a byte, so this pads to 1162 bytes with zeros, which are PADDING frames. With
  // 22 bytes of header and 16 of tag the packet comes to 1200, the size checked below.
  client_payload.resize(2 * 1162, '0');
  // The packet number is given in full because the nonce needs all of it, while the header carries
  // just its low bytes: 654360564 is 0x2700bff4, and the three-byte field holds 00bff4.
  const ProtectedPacket packets[] = {
      {"A.2 client Initial", &aes128_gcm_sha256(), kClientInitialSecret, 2,
       "c300000001088394c8f03e5157080000449e00000002", 4, client_payload,
       "c000000001088394c8f03e5157080000449e7b9aec34d1b1c98dd7689fb8ec11d242b123dc9b", true},
      {"A.3 server Initial", &aes128_gcm_sha256(), kServerInitialSecret, 1,
       "c1000000010008f067a5502a4262b50040750001", 2,
       "02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf73988cfc79825df566dc5430b9a045a120013010"
       "0002e0033"
       "0024001d00209d3c940d89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9da1a002b00020304",
       "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a5816b6394100f37a1c69797554780bb38cc5a"
       "99f5ede4c"
       "f73c3ec2493a1839b3dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f3bded74b562bfb19fb84022f8ef4cdd93795d77"
       "d06edbb7a"
       "af2f58891850abbdca3d20398c276456cbc42158407dd074ee",
       false},
      {"A.5 ChaCha20 short header", &chacha20_poly1305_sha256(), kChachaSecret, 654360564, "4200bff4", 3,
       "01", "4cfe4189655e5cd55c41f69080575d7999c25a5bfb", false},
  };
  for (const ProtectedPacket& p : packets) {
    SCOPED_TRACE(p.name);
    auto keys = direction_keys(*p.suite, from_hex(p.sender_secret));
    ASSERT_TRUE(keys);
    const auto payload = from_hex(p.payload);
    auto packet = seal_and_mask(*keys, p, payload);
    EXPECT_EQ(to_hex(packet).substr(0, p.protected_prefix.size()), p.protected_prefix);
    if (p.whole_packet_from_python) {
      const std::size_t pn_offset = from_hex(p.header).size() - p.pn_length;
      const auto python = run_python(fmt::format("protect aes128 {} {} {} {} {}", p.sender_secret,
                                                 p.packet_number, p.header, pn_offset, p.payload));
      ASSERT_EQ(python.size(), 1u);
      EXPECT_EQ(to_hex(packet), python[0]);
      EXPECT_EQ(packet.size(), 1200u);
    }

    // And back, as the receiver does: header protection first, then the payload.
    const std::size_t pn_offset = from_hex(p.header).size() - p.pn_length;
    ASSERT_TRUE(keys->header.unmask_header(pn_offset, packet));
    // The length of the packet number is masked on the wire, so it can be read only after
    // unmasking. For the short header, 0x42 & 3 is 2, which gives 1 + 1 + 2 = 4 bytes of header.
    const std::size_t header_length = pn_offset + 1 + (packet[0] & 3);
    EXPECT_EQ(to_hex(std::span(packet).first(header_length)), p.header);
    auto opened = keys->packet.open_packet(p.packet_number, std::span(packet).first(header_length),
                                           std::span(packet).subspan(header_length));
    ASSERT_TRUE(opened);
    EXPECT_EQ(to_hex(*opened), p.payload);
  }
}

TEST(QuicPacketProtection, ReceiverKeysOpenWhatTheSenderSealed) {
  auto client = initial_keys(from_hex(kRfcDestinationId), Side::Client, kVersionIndexV1);
  auto server = initial_keys(from_hex(kRfcDestinationId), Side::Server, kVersionIndexV1);
  ASSERT_TRUE(client && server);
  std::vector<std::uint8_t> packet = from_hex("c1000000010008f067a5502a4262b50040750001");
  const std::size_t header_length = packet.size();
  // Forty bytes of payload plus room for the tag; the fill value also lands in the tag's place,
  // where the seal overwrites it.
  packet.resize(header_length + 40 + kPacketTagLength, 0x5a);
  ASSERT_TRUE(server->local_packet.seal_packet(1, packet, header_length));
  ASSERT_TRUE(server->local_header.mask_header(header_length - 2, packet));
  ASSERT_TRUE(client->remote_header.unmask_header(header_length - 2, packet));
  auto opened = client->remote_packet.open_packet(1, std::span(packet).first(header_length),
                                                  std::span(packet).subspan(header_length));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size(), 40u);
  // The wrong direction's key, or a wrong packet number, does not authenticate.
  auto sealed_again = packet;
  // Seals whatever the open left in the body. The header is already back in its plain form, so
  // this copy needs no masking before a key is tried on it.
  ASSERT_TRUE(server->local_packet.seal_packet(1, sealed_again, header_length));
  // The client's local key comes from the client's write secret, while the packet was sealed under
  // the server's.
  EXPECT_EQ(client->local_packet
                .open_packet(1, std::span(sealed_again).first(header_length),
                             std::span(sealed_again).subspan(header_length))
                .error(),
            PacketError::Unauthentic);
  // OpenSSL queues errors per thread. An entry left by the failed open could be taken by a later,
  // unrelated call for its own failure.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(QuicPacketProtection, NonceAndShortPayload) {
  auto keys = direction_keys(aes128_gcm_sha256(), from_hex(kClientInitialSecret));
  ASSERT_TRUE(keys);
  const auto iv = from_hex("fac4e652c3ad6264f57e9f16");
  EXPECT_EQ(to_hex(keys->packet.nonce(0)), to_hex(iv));
  auto flipped = iv;
  // The number fills the last eight of the twelve nonce bytes, big-endian, so bit 32 is the lowest
  // bit of byte 7 and turns 3b into 3a.
  flipped[7] ^= 0x01;
  EXPECT_EQ(to_hex(keys->packet.nonce(std::uint64_t{1} << 32)), to_hex(flipped));

  std::vector<std::uint8_t> packet = from_hex("4100000001");
  packet.resize(packet.size() + 3 + kPacketTagLength, 0x11);
  ASSERT_TRUE(keys->packet.seal_packet(1, packet, 5));
  // One byte less than a tag, so there is nothing to authenticate. The call has to say TooShort
  // and leave the buffer as it was.
  std::vector<std::uint8_t> fifteen(15, 0xab);
  const auto before = fifteen;
  EXPECT_EQ(keys->packet.open_packet(1, std::span(packet).first(5), fifteen).error(), PacketError::TooShort);
  EXPECT_EQ(fifteen, before);
  // The key still opens a whole packet afterwards.
  auto opened = keys->packet.open_packet(1, std::span(packet).first(5), std::span(packet).subspan(5));
  ASSERT_TRUE(opened);
  EXPECT_EQ(to_hex(*opened), "111111");
  EXPECT_EQ(keys->packet.tag_length(), 16u);
  EXPECT_EQ(keys->header.sample_length(), 16u);
}

TEST(QuicHeaderProtection, FirstByteMaskedOnFourOrFiveBits) {
  // The client's header key from Appendix A.1, which belongs to the secret used for the keys
  // below. Plain AES on the sample therefore gives the mask the library should apply.
  const auto hp = from_hex("9f50449e04a0e810283a1e9933adedd2");
  AES_KEY aes;
  ASSERT_EQ(AES_set_encrypt_key(hp.data(), 128, &aes), 0);
  auto keys = direction_keys(aes128_gcm_sha256(), from_hex(kClientInitialSecret));
  ASSERT_TRUE(keys);
  // A sample whose mask has bit 4 set, so four and five bits differ.
  std::array<std::uint8_t, 16> sample{};
  std::array<std::uint8_t, 16> block{};
  for (int b = 0; b < 256; ++b) {
    sample[0] = static_cast<std::uint8_t>(b);
    AES_encrypt(sample.data(), block.data(), &aes);
    if (block[0] & 0x10) break;
  }
  // Guards the search: if no first byte gave a block with that bit set, the two rows below could
  // not tell four masked bits from five.
  ASSERT_TRUE(block[0] & 0x10);
  struct Row {
    std::uint8_t first, masked_bits;
  };
  // 0xc3 has the top bit of a long header and gets four bits masked, while 0x43 is a short header
  // and gets five. Both end in binary 11, a four-byte packet number.
  for (const Row row : {Row{0xc3, 0x0f}, Row{0x43, 0x1f}}) {
    SCOPED_TRACE(row.first);
    std::vector<std::uint8_t> packet{row.first, 0, 0, 0, 0};  // pn offset 1, 4-byte number
    // The sample starts four bytes after the packet number offset, whatever the number's real
    // length: 1 + 4 = 5, right behind the zeros.
    packet.insert(packet.end(), sample.begin(), sample.end());
    ASSERT_TRUE(keys->header.mask_header(1, packet));
    EXPECT_EQ(packet[0], row.first ^ (block[0] & row.masked_bits));
    // The number bytes were zero, so after the XOR they are the mask bytes themselves, taken from
    // the block's second byte on.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(packet[1 + i], block[1 + i]);
    ASSERT_TRUE(keys->header.unmask_header(1, packet));
    EXPECT_EQ(packet[0], row.first);
  }
  // Offset 1, four bytes for the number and a sixteen-byte sample need 21 bytes, and this packet
  // is one short.
  std::vector<std::uint8_t> short_packet(20, 0x40);
  EXPECT_EQ(keys->header.mask_header(1, short_packet).error(), PacketError::BadLayout);
}

TEST(QuicRetry, Rfc9001AppendixA4) {
  const auto odcid = from_hex(kRfcDestinationId);
  const auto header = from_hex("ff000000010008f067a5502a4262b5");
  // Five bytes of token followed by the sixteen-byte tag; check_retry_tag takes the two as one
  // piece and splits them itself.
  const auto payload = from_hex("746f6b656e04a265ba2eff4d829058fb3f0f2496ba");
  struct Row {
    int version_index;
    bool valid;
  };
  // The change falls between 3 and 4, as for the Initial salt, and a tag made for one group must
  // not verify in the other.
  for (const Row row : {Row{kVersionIndexV1, true}, Row{4, true}, Row{3, false}, Row{0, false}}) {
    SCOPED_TRACE(row.version_index);
    EXPECT_EQ(check_retry_tag(odcid, header, payload, row.version_index), row.valid);
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
  auto bad_tag = payload;
  bad_tag.back() ^= 1;
  EXPECT_FALSE(check_retry_tag(odcid, header, bad_tag, kVersionIndexV1));
  // Too short to hold a tag, so the answer has to be a plain false.
  EXPECT_FALSE(check_retry_tag(odcid, header, std::span(payload).last(15), kVersionIndexV1));
  // The tag covers the original destination id although the header does not carry it, so a Retry
  // that answers another id is refused.
  auto other_id = odcid;
  other_id[0] ^= 1;
  EXPECT_FALSE(check_retry_tag(other_id, header, payload, kVersionIndexV1));
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(QuicHmac, SignAndVerify) {
  const std::string key = "Jefe";
  const std::string data = "what do ya want for nothing?";
  HmacSha256Key hmac(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  std::array<std::uint8_t, 32> signature{};
  ASSERT_TRUE(hmac.sign(bytes, signature));
  EXPECT_EQ(to_hex(signature),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");  // RFC 4231 #2
  EXPECT_TRUE(hmac.verify(bytes, signature));
  std::vector<std::uint8_t> longer(signature.begin(), signature.end());
  longer.push_back(0);
  // The first 31 bytes are correct, and in the next check the first 32 are, so matching a prefix
  // is not enough: the length has to be right as well.
  EXPECT_FALSE(hmac.verify(bytes, std::span(longer).first(31)));
  EXPECT_FALSE(hmac.verify(bytes, longer));
  auto flipped = signature;
  // The change is in the last byte, which a comparison that stops early would miss.
  flipped[31] ^= 1;
  EXPECT_FALSE(hmac.verify(bytes, flipped));
  EXPECT_EQ(HmacSha256Key::random().key_length(), 64u);
}

TEST(QuicKeyUpdate, EachCallGivesTheNextPhase) {
  const auto secret = TrafficSecret::from(from_hex(kChachaSecret));
  ASSERT_TRUE(secret);
  // Both directions start from one secret, so the write side alone is enough to compare with
  // below.
  const SecretPair application{&chacha20_poly1305_sha256(), *secret, *secret, kVersionIndexV1};
  KeyPhaseSecrets phases;
  // Before start() there is no secret to advance, so no keys come out.
  EXPECT_FALSE(phases.next_keys());
  ASSERT_TRUE(phases.start(application));

  auto first_update = next_secret_pair(application);
  ASSERT_TRUE(first_update);
  EXPECT_EQ(to_hex(first_update->write.view()),
            "1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9");

  // Advanced by hand beside the object under test, one step a round. next_keys() moves on with
  // each call, so a second call in the same round would put the two out of step.
  SecretPair expected = application;
  for (int phase = 1; phase <= 3; ++phase) {
    SCOPED_TRACE(phase);
    auto advanced = next_secret_pair(expected);
    ASSERT_TRUE(advanced);
    expected = *advanced;
    auto direct = PacketProtectionKey::make(*expected.suite, expected.write.view());
    auto keys = phases.next_keys();
    ASSERT_TRUE(keys && *keys && direct);
    // Equal nonces for number 0 show equal IVs; the key itself shows in the sealed bytes compared
    // at the end of the round.
    EXPECT_EQ(to_hex((*keys)->local.nonce(0)), to_hex(direct->nonce(0)));
    // Four bytes of header, five of payload and sixteen for the tag, the same in both buffers, so
    // a difference after sealing can come only from the keys.
    std::vector<std::uint8_t> a(4 + 5 + 16, 7), b = a;
    ASSERT_TRUE((*keys)->local.seal_packet(9, a, 4));
    ASSERT_TRUE(direct->seal_packet(9, b, 4));
    EXPECT_EQ(a, b);
  }
}

TEST(QuicSuites, CipherIdsAndLimits) {
  struct Row {
    std::uint32_t id;
    std::string_view name;
    std::uint64_t confidentiality, integrity;
    std::size_t key_length;
  };
  // The largest 64-bit value means no limit in practice: packet numbers stay below 2^62, so a
  // count of sealed packets cannot reach it. ChaCha20 has the lower integrity limit instead, 2^36
  // against 2^57.
  const Row rows[] = {
      {0x03001301, "Aes128GcmSha256", std::uint64_t{1} << 28, std::uint64_t{1} << 57, 16},
      {0x03001302, "Aes256GcmSha384", std::uint64_t{1} << 28, std::uint64_t{1} << 57, 32},
      {0x03001303, "Chacha20Poly1305Sha256", ~std::uint64_t{0}, std::uint64_t{1} << 36, 32},
  };
  for (const Row& row : rows) {
    auto suite = suite_for_cipher(row.id);
    ASSERT_TRUE(suite);
    EXPECT_EQ((*suite)->name, row.name);
    EXPECT_EQ((*suite)->confidentiality_limit, row.confidentiality);
    EXPECT_EQ((*suite)->integrity_limit, row.integrity);
    EXPECT_EQ((*suite)->aead->key_length, row.key_length);
  }
  // One past the last known id. The message prints it in decimal, 0x03001304 being 50336516.
  auto other = suite_for_cipher(0x03001304);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "invalid cipher id: 50336516");
}

}  // namespace
}  // namespace kuvo_quic
