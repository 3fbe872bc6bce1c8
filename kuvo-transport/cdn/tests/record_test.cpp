// cdn records: sizes and flags, the round trip under both ciphers and both epochs, every
// refusal of opening, the sealing limit, the payload header and the download cutter.
#include "kuvo-transport/cdn/record.h"

#include <gtest/gtest.h>

#include <string>

#include "kuvo-transport/cdn/cdn_texts.h"
#include "kuvo-transport/cdn/record_cutter.h"
#include "kuvo-transport/cdn/session.h"
#include "kuvo-transport/cdn/tests/test_node.h"

namespace kuvo_transport::cdn {
namespace {

using kuvo_common::EngineError;
using kuvo_common::EngineErrorKind;
using kuvo_common::EngineResult;
using testing::as_bytes;
using testing::make_plaintext;
using testing::TestNode;

// Requires a protocol error with exactly this text. On an unexpected success it returns before
// touching error(), which a result with a value does not have.
template <class T>
void expect_protocol_error(const EngineResult<T>& result, std::string_view text) {
  ASSERT_FALSE(result.has_value()) << "expected: " << text;
  EXPECT_EQ(result.error().kind(), EngineErrorKind::Protocol);
  EXPECT_EQ(result.error().detail(), text);
}

// An engine session and the node that shares its keys.
struct Channel {
  // The same seed feeds both sides, so the node can open what the session seals and the other way
  // round. The node has to exist first, because the session is made from its static public key.
  explicit Channel(CdnCipher cipher) {
    const CdnSessionSeed seed = testing::test_seed(cipher);
    session = std::move(*make_cdn_session(node.static_key.public_key, ShapingSettings{}, seed, Instant{}));
    node.agree(session.session_id, seed.ephemeral.public_key, cipher);
  }
  TestNode node;
  CdnSession session;
};

class RecordCiphers : public ::testing::TestWithParam<CdnCipher> {};

TEST_P(RecordCiphers, EmptyRecordsHaveTheirSizesAndFlags) {
  Channel channel(GetParam());
  const std::uint8_t cipher_flag = GetParam() == CdnCipher::ChaCha20Poly1305 ? kFlagChaCha20 : 0;

  const auto first = seal_record(channel.session, 0, Instant{});
  ASSERT_TRUE(first.has_value());
  // 3 length bytes, 1 for flags, 8 for the sequence, 32 for the key, a 10-byte plaintext header
  // and a 16-byte tag make 70. Without the key the next record has 38, and its length field says
  // 35 because it leaves out its own 3 bytes.
  EXPECT_EQ((*first)->size(), 70u);
  EXPECT_EQ((*first)->at(3), kFlagKey | cipher_flag);
  // The key goes into the first record only, even though the node has not answered yet.
  const auto second = seal_record(channel.session, 0, Instant{});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)->size(), 38u);
  EXPECT_EQ((std::vector<std::uint8_t>{(*second)->begin(), (*second)->begin() + 4}),
            (std::vector<std::uint8_t>{0, 0, 35, cipher_flag}));

  const auto opened = channel.node.open(**first);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->sequence, 0u);
  EXPECT_EQ(opened->key, channel.session.key_to_announce);
  EXPECT_EQ(opened->plaintext().size(), kPlaintextHeaderLength);
  EXPECT_EQ(channel.node.open(**second)->sequence, 1u);
}

TEST_P(RecordCiphers, NodeRecordsOpenInBothEpochs) {
  Channel channel(GetParam());
  channel.session.pending.append(as_bytes("hello"));
  // The second argument is padding, not a data length: further down, 0 with "xyz" pending still
  // seals three bytes. That later size also shows that all of "hello" left the queue here. The
  // node's records below acknowledge this one record.
  ASSERT_TRUE(seal_record(channel.session, 3, Instant{}).has_value());

  // Epoch 0, carrying the node's key: the engine moves to epoch 1.
  ASSERT_TRUE(receive_record(channel.session, channel.node.data_record(0, 1, "abc", true)).has_value());
  ASSERT_TRUE(channel.session.epoch1_keys.has_value());
  channel.node.change_keys();
  ASSERT_TRUE(receive_record(channel.session, channel.node.data_record(1, 1, "def")).has_value());
  EXPECT_EQ(std::string(channel.session.received.view().begin(), channel.session.received.view().end()),
            "abcdef");
  EXPECT_EQ(channel.session.expected, 2u);

  // The engine's next record is sealed under epoch 1 and the node opens it.
  channel.session.pending.append(as_bytes("xyz"));
  const auto record = seal_record(channel.session, 0, Instant{});
  ASSERT_TRUE(record.has_value());
  // The high four bits of the flags hold the epoch; the mask removes the cipher bit, which differs
  // between the two runs.
  EXPECT_EQ((*record)->at(3) & 0xF0, kFlagEpoch1);
  const auto opened = channel.node.open(**record);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->plaintext().size(), kPlaintextHeaderLength + 3);
  EXPECT_EQ(plaintext_acknowledgement(opened->plaintext()), 2u);
}

INSTANTIATE_TEST_SUITE_P(CdnBothCiphers, RecordCiphers,
                         ::testing::Values(CdnCipher::Aes256Gcm, CdnCipher::ChaCha20Poly1305));

TEST(CdnRecordOpen, ChangedBytesAreRefused) {
  Channel channel(CdnCipher::Aes256Gcm);
  channel.node.change_keys();
  // A record that carries the key is sealed under epoch 0 even after change_keys(): the engine has
  // no epoch-1 keys yet and still takes it. Being ahead of the expected sequence 0 does not stop
  // it from being opened either.
  const auto good = channel.node.data_record(5, 0, "data", true);
  ASSERT_TRUE(receive_record(channel.session, good).has_value());  // sets up epoch 1 too

  struct Case {
    const char* name;
    std::size_t offset;
    std::uint8_t mask;
    std::string_view text;
  };
  // Offsets follow the layout: flags at 3, sequence at 4 to 11, key at 12 to 43, then the
  // ciphertext, with the tag in the last 16 bytes. The flags, sequence and key travel in the clear
  // but are covered by the tag, so changing them also gives a bad signature. A changed cipher bit
  // or an unknown epoch has its own error.
  const Case cases[] = {
      {"reserved flags bit", 3, 0x04, kTextBadSignature},
      {"key flag", 3, 0x01, kTextBadSignature},
      {"sequence byte", 11, 0x01, kTextBadSignature},
      {"key byte", 20, 0x80, kTextBadSignature},
      {"ciphertext byte", 50, 0x01, kTextBadSignature},
      {"tag byte", good.size() - 1, 0x01, kTextBadSignature},
      {"cipher bit", 3, kFlagChaCha20, kTextCipherChanged},
      {"epoch 1 for an epoch-0 record", 3, 0x10, kTextBadSignature},
      {"epoch 2", 3, 0x20, kTextUnknownEpoch},
      {"epoch 15", 3, 0xF0, kTextUnknownEpoch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto changed = good;
    // Each case flips bits in a fresh copy, so the changes do not add up.
    changed[c.offset] ^= c.mask;
    CdnSession& s = channel.session;
    // The epoch-1 keys are passed as well, so that the record relabelled as epoch 1 gets as far as
    // the signature check instead of being refused for missing keys.
    const OpeningKeys keys{s.cipher, s.epoch0_keys, &*s.epoch1_keys, kNodeDirection, s.session_id};
    expect_protocol_error(open_cdn_record(changed, keys), c.text);
  }

  // The same record opened as if the engine had sealed it.
  const OpeningKeys engine_side{channel.session.cipher, channel.session.epoch0_keys, nullptr,
                                kEngineDirection, channel.session.session_id};
  // The direction is part of what is checked: a record the node sealed does not open as one of the
  // engine's.
  expect_protocol_error(open_cdn_record(good, engine_side), kTextBadSignature);
}

TEST(CdnRecordOpen, CipherAndEpochAreCheckedBeforeDecrypting) {
  Channel channel(CdnCipher::Aes256Gcm);
  CdnSession& s = channel.session;
  const OpeningKeys epoch0_only{s.cipher, s.epoch0_keys, nullptr, kNodeDirection, s.session_id};
  // Garbage that could never open: only the header decides the answer.
  std::vector<std::uint8_t> garbage(60, 0x5A);
  garbage[0] = 0;
  garbage[1] = 0;
  // 57 is the size of 60 less the 3 length bytes, so the shape is valid and the flags byte alone
  // picks the error.
  garbage[2] = 57;
  garbage[3] = kFlagChaCha20;
  expect_protocol_error(open_cdn_record(garbage, epoch0_only), kTextCipherChanged);
  garbage[3] = kFlagEpoch1;
  expect_protocol_error(open_cdn_record(garbage, epoch0_only), kTextEpochNotReady);
  garbage[3] = 0x20;
  expect_protocol_error(open_cdn_record(garbage, epoch0_only), kTextUnknownEpoch);

  // An epoch-1 record from the node before the engine has its key.
  channel.node.change_keys();
  // Without the key, a record made after change_keys() is sealed under epoch 1.
  expect_protocol_error(receive_record(s, channel.node.data_record(0, 0, "x")), kTextEpochNotReady);
}

TEST(CdnRecordOpen, UnreadableShapes) {
  Channel channel(CdnCipher::Aes256Gcm);
  CdnSession& s = channel.session;
  const OpeningKeys keys{s.cipher, s.epoch0_keys, nullptr, kNodeDirection, s.session_id};
  // Sets the length field and the real size separately so that they can disagree. It writes three
  // bytes without a check, which is why the two-byte case is spelled out by hand.
  const auto record = [](std::size_t length_field, std::size_t size, std::uint8_t flags) {
    std::vector<std::uint8_t> bytes(size);
    bytes[0] = static_cast<std::uint8_t>(length_field >> 16);
    bytes[1] = static_cast<std::uint8_t>(length_field >> 8);
    bytes[2] = static_cast<std::uint8_t>(length_field);
    if (size > 3) bytes[3] = flags;
    return bytes;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  // Each shape breaks one rule. A length of 40 needs 43 bytes but has 42. 0x100001 matches its
  // size and is only over the limit. 27 and 59 are one byte short of the smallest records, 28
  // bytes without a key and 60 with one.
  const Case cases[] = {
      {"two bytes", {0, 0}},
      {"length zero", record(0, 3, 0)},
      {"fewer bytes than the length", record(40, 42, 0)},
      {"length above 1 MiB", record(0x100001, 0x100004, 0)},
      {"27 bytes", record(24, 27, 0)},
      {"59 bytes with a key", record(56, 59, kFlagKey)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_protocol_error(open_cdn_record(c.bytes, keys), kTextUnreadable);
  }
}

TEST(CdnRecordOpen, EmptyPlaintextOpensButCannotBeDelivered) {
  Channel channel(CdnCipher::Aes256Gcm);
  const auto record = channel.node.seal(0, {});
  // Just the 12 clear bytes and the 16-byte tag. Opening checks the signature and not the payload,
  // so it succeeds; receive_record() then misses the 10-byte header.
  ASSERT_EQ(record.size(), 28u);
  CdnSession& s = channel.session;
  const OpeningKeys keys{s.cipher, s.epoch0_keys, nullptr, kNodeDirection, s.session_id};
  ASSERT_TRUE(open_cdn_record(record, keys).has_value());
  expect_protocol_error(receive_record(s, record), kTextShorterThanHeader);
}

TEST(CdnRecordSeal, SizeLimitCountsTheKey) {
  Channel channel(CdnCipher::Aes256Gcm);
  const RecordAead& aead = channel.session.epoch0_keys.up;
  const SessionId& id = channel.session.session_id;
  const X25519Key key{};
  struct Case {
    std::size_t plaintext;
    bool with_key;
    bool fits;
  };
  // The length field may be at most 0x100000, or 1048576. Flags, sequence and tag take 25 of that,
  // which leaves 1048551 for the plaintext; a key takes 32 more, which leaves 1048519. Each limit
  // is tried together with the value one above it.
  const Case cases[] = {
      {1048551, false, true},
      {1048552, false, false},
      {1048519, true, true},
      {1048520, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plaintext);
    const std::vector<std::uint8_t> plaintext(c.plaintext);
    const auto sealed = seal_cdn_record(aead, kEngineDirection, c.with_key ? kFlagKey : 0, 0,
                                        c.with_key ? std::optional(key) : std::nullopt, plaintext, id);
    if (c.fits) {
      ASSERT_TRUE(sealed.has_value());
      // The largest record still opens (its length field is 0x100000 at most).
      const OpeningKeys keys{CdnCipher::Aes256Gcm, channel.session.epoch0_keys, nullptr, kEngineDirection,
                             id};
      const auto opened = open_cdn_record(*sealed, keys);
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(opened->plaintext().size(), c.plaintext);
    } else {
      expect_protocol_error(sealed, kTextTooLong);
    }
  }
}

TEST(CdnRecordPayload, HeaderChecksAndDelivery) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> plaintext;
    std::string_view error;  // empty: delivered
    std::string data;
  };
  auto overlong = make_plaintext(0, as_bytes("abc"));
  // Raises the low byte of the data length from 3 to 4, one more than the bytes that follow the
  // header.
  overlong[1] = 4;
  const Case cases[] = {
      {"nine bytes", std::vector<std::uint8_t>(9), kTextShorterThanHeader, ""},
      {"data length beyond the record", overlong, kTextDataBeyondRecord, ""},
      {"header only", make_plaintext(7, {}), "", ""},
      {"data and padding", make_plaintext(7, as_bytes("abc"), 5), "", "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteQueue received;
    // Bytes already in the queue must survive: a payload is appended after them and does not
    // replace them.
    received.append(as_bytes(">"));
    std::uint64_t expected = 3;
    const auto taken = take_record_payload(c.plaintext, received, expected);
    if (!c.error.empty()) {
      expect_protocol_error(taken, c.error);
      // A refused payload must not advance the sequence, or the next good record would look like a
      // repeat.
      EXPECT_EQ(expected, 3u);
      continue;
    }
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(expected, 4u);
    EXPECT_EQ(std::string(received.view().begin(), received.view().end()), ">" + c.data);
  }
}

TEST(CdnRecordCutter, CutsWholeRecordsOnly) {
  // Three whole records, the second with a length of zero, and a fourth that promises 3 bytes but
  // has only one. The cutter passes on the empty record; refusing it is left to open_cdn_record.
  const std::vector<std::uint8_t> stream{0, 0, 2, 'a', 'b', 0, 0, 0, 0, 0, 1, 'c', 0, 0, 3, 'd'};
  RecordCutter cutter;
  std::vector<std::vector<std::uint8_t>> records;
  for (std::uint8_t byte : stream) {  // one byte at a time: every split point
    cutter.push(std::span(&byte, 1));
    // Asks until nothing is left, as a caller must, since one push may complete more than one
    // record.
    while (true) {
      auto next = cutter.next();
      ASSERT_TRUE(next.has_value());
      if (!*next) break;
      records.push_back(std::move(**next));
    }
  }
  const std::vector<std::vector<std::uint8_t>> want{{0, 0, 2, 'a', 'b'}, {0, 0, 0}, {0, 0, 1, 'c'}};
  EXPECT_EQ(records, want);
  // The three length bytes and 'd'.
  EXPECT_EQ(cutter.buffered(), 4u);  // the cut-off record stays behind
}

TEST(CdnRecordCutter, LengthFieldLimit) {
  RecordCutter waits;
  // 0x0FFFFD plus the 3 length bytes is exactly 1 MiB, so the cutter accepts the length and waits
  // for the rest. The limit here covers the whole record, whereas open_cdn_record limits the
  // length field alone.
  waits.push(std::vector<std::uint8_t>{0x0F, 0xFF, 0xFD, 1, 2});
  const auto pending = waits.next();
  ASSERT_TRUE(pending.has_value());
  EXPECT_FALSE(pending->has_value());

  RecordCutter refuses;
  // One byte over 1 MiB in total. The length bytes are enough for the refusal, so the body of such
  // a record is not buffered first.
  refuses.push(std::vector<std::uint8_t>{0x0F, 0xFF, 0xFE});
  expect_protocol_error(refuses.next(), kTextTooLong);
}

}  // namespace
}  // namespace kuvo_transport::cdn
