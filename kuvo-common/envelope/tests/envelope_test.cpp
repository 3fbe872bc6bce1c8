// Built twice, once against each TLS library.
#include "kuvo-common/envelope/envelope.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <vector>

#include "kuvo-common/base64.h"
#include "kuvo/settings.h"

namespace kuvo_common {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Parses pairs with std::stoi instead of hex_digit_value, so the expected values do not rest on
// the same hex code as envelope.cpp. An odd last digit is ignored.
Bytes hex_bytes(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Builds an envelope around arbitrary plaintext bytes with the given nonce, the way a
// sealer would, so that tests can reach the checks behind the tag.
std::string envelope_of(const Bytes& nonce, const Bytes& plaintext) {
  // The nonce must be exactly 16 bytes: the split below is at a fixed place, and extra bytes would
  // be encrypted as text.
  Bytes body = nonce;
  body.insert(body.end(), plaintext.begin(), plaintext.end());
  std::span<std::uint8_t> whole(body);
  apply_keystream(whole.first<kEnvelopeNonceLen>(), whole.subspan(kEnvelopeNonceLen));
  const auto tag = mac_parts({as_bytes("kv1"), whole});
  body.insert(body.end(), tag.begin(), tag.begin() + kEnvelopeTagLen);
  return std::string(kEnvelopePrefix) + encode_base64(body, Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
}

// The result is dereferenced unchecked, so this is only for an envelope known to decode.
Bytes body_of(std::string_view envelope) {
  return *decode_base64(envelope.substr(kEnvelopePrefix.size()), Base64Alphabet::UrlSafe,
                        Base64Strictness::AlphabetOnly);
}

std::string with_body(const Bytes& body) {
  return std::string(kEnvelopePrefix) + encode_base64(body, Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
}

// The library's own HMAC is the reference for the pads that envelope.cpp folds by hand.
TEST(OpaqueKey, MacIsHmacSha256UnderTheMacKey) {
  const auto key = hex_bytes(kuvo::settings::envelope_mac_key);
  // 67 bytes, so the message by itself is longer than one 64-byte SHA-256 block.
  const std::string_view message = "kv1 some bytes that span more than one block of sixty-four bytes...";
  std::array<std::uint8_t, 32> expected{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), as_bytes(message).data(), message.size(),
       expected.data(), &len);
  ASSERT_EQ(len, 32u);
  EXPECT_EQ(mac_parts({as_bytes(message)}), expected);
  // The parts are concatenated; how the text is split does not matter.
  EXPECT_EQ(mac_parts({as_bytes(message.substr(0, 3)), {}, as_bytes(message.substr(3))}), expected);
}

TEST(OpaqueKey, KeystreamBlocksCountBigEndianAndStopAtTheBuffer) {
  const auto stream_key = hex_bytes(kuvo::settings::envelope_stream_key);
  std::array<std::uint8_t, kEnvelopeNonceLen> nonce{};
  // Distinct bytes, a0 to af, so a nonce byte skipped or out of place would change the digest.
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xa0 + i);
  // 65 bytes need two whole blocks and one byte of a third. As the buffer is all zeros, the XOR
  // leaves the bare keystream in it.
  Bytes buffer(65, 0);
  apply_keystream(nonce, buffer);
  for (std::uint8_t block = 0; block < 3; ++block) {
    Bytes input = stream_key;
    input.insert(input.end(), nonce.begin(), nonce.end());
    input.insert(input.end(), {0, 0, 0, block});
    std::array<std::uint8_t, 32> expected{};
    SHA256(input.data(), input.size(), expected.data());
    // Blocks start at offsets 0, 32 and 64, and only one byte remains for the last.
    const std::size_t n = block < 2 ? 32 : 1;
    EXPECT_EQ(Bytes(buffer.begin() + block * 32, buffer.begin() + block * 32 + n),
              Bytes(expected.begin(), expected.begin() + n))
        << "block " << int{block};
  }
  apply_keystream(nonce, buffer);  // the same call decrypts
  EXPECT_EQ(buffer, Bytes(65, 0));
}

TEST(OpaqueKey, SealThenOpenGivesTheTextBack) {
  const std::string long_text(100, 'x');
  for (const std::string_view text :
       {std::string_view("{}"), std::string_view("a"), std::string_view("ровно тридцать два байта.."),
        std::string_view(long_text), std::string_view("{\"outbounds\":[{\"server\":\"узел.example\"}]}\n")}) {
    const std::string sealed = seal_envelope(text);
    ASSERT_TRUE(sealed.starts_with("kv1.")) << text;
    // The prefix, then the nonce, text and tag in unpadded base64, rounded up. "a" makes 33 bytes:
    // 4 + 44 + 0 = 48. "{}" makes 34: 4 + 45 + 1 = 50.
    EXPECT_EQ(sealed.size(), 4 + (32 + text.size()) * 4 / 3 + ((32 + text.size()) % 3 != 0)) << text;
    EXPECT_EQ(sealed.find('='), std::string::npos);
    // Holds only if opening succeeded, as an expected that carries an error is unequal to every
    // string.
    EXPECT_EQ(open_envelope(sealed), std::string(text));
    EXPECT_EQ(seal_envelope(text), sealed) << "sealing is deterministic";
  }
}

TEST(OpaqueKey, SealLeavesEmptyTextAndEnvelopesAlone) {
  EXPECT_EQ(seal_envelope(""), "");
  const std::string once = seal_envelope("{}");
  EXPECT_EQ(seal_envelope(once), once);
  // The prefix alone decides: the rest is not decoded, so even a malformed envelope comes back as
  // it was.
  EXPECT_EQ(seal_envelope("kv1.not even base64!"), "kv1.not even base64!");
}

// seal_envelope returns the empty text unsealed, so this envelope has to be built by hand. Of its
// 32 bytes, 30 become 40 characters and the last 2 become 3.
TEST(OpaqueKey, BodyOfExactlyThirtyTwoBytesOpensToTheEmptyText) {
  const std::string envelope = envelope_of(Bytes(16, 7), {});
  EXPECT_EQ(envelope.size(), 4u + 43u);
  EXPECT_EQ(open_envelope(envelope), "");
}

TEST(OpaqueKey, EveryDamageGivesTheOneCorruptText) {
  const std::string good = seal_envelope("{\"log\":{\"level\":\"debug\"}, \"inbounds\": []}");
  const Bytes body = body_of(good);
  // Each copy has one bit flipped in the decoded body, where the place is known exactly: both ends
  // of the tag, the first ciphertext byte and the first nonce byte. Testing both ends of the tag
  // would catch a comparison that stops short.
  Bytes last_tag_byte = body;
  last_tag_byte.back() ^= 0x01;
  Bytes first_tag_byte = body;
  first_tag_byte[body.size() - kEnvelopeTagLen] ^= 0x80;
  Bytes cipher_byte = body;
  cipher_byte[kEnvelopeNonceLen] ^= 0x20;
  Bytes nonce_byte = body;
  nonce_byte[0] ^= 0x01;
  std::string changed_char = good;
  // Index 10 is the seventh character after the prefix and lies within the nonce. The choice of
  // two letters makes sure that the character really changes.
  changed_char[10] = changed_char[10] == 'A' ? 'B' : 'A';

  struct Case {
    std::string_view name;
    std::string text;
  };
  // 42 characters carry 252 bits, so they decode to 31 bytes, one short of the minimum. The
  // non-ASCII case replaces two characters with two bytes, keeping the length. The last two cases
  // have a valid tag, so only the UTF-8 check can refuse them: 0x28 cannot follow 0xc3, and ed a0
  // 80 would encode the surrogate U+D800.
  const Case cases[] = {
      {"prefix alone", "kv1."},
      {"no prefix", good.substr(4)},
      {"31-byte body", with_body(Bytes(31, 1))},
      {"42 characters", "kv1." + std::string(42, 'A')},
      {"padding at the end", good + "="},
      {"blank inside", good.substr(0, 20) + " " + good.substr(20)},
      {"line break at the end", good + "\n"},
      {"plus", good.substr(0, 20) + "+" + good.substr(21)},
      {"slash", good.substr(0, 20) + "/" + good.substr(21)},
      {"non-ASCII", good.substr(0, 20) + "\xd0\xb9" + good.substr(22)},
      {"changed character", changed_char},
      {"last tag byte", with_body(last_tag_byte)},
      {"first tag byte", with_body(first_tag_byte)},
      {"ciphertext byte", with_body(cipher_byte)},
      {"nonce byte", with_body(nonce_byte)},
      {"truncated", good.substr(0, good.size() - 3)},
      {"plaintext not UTF-8", envelope_of(Bytes(16, 3), {'{', 0xc3, 0x28, '}'})},
      {"plaintext a surrogate", envelope_of(Bytes(16, 3), {0xed, 0xa0, 0x80})},
  };
  // The fatal assertion leaves the test before error() is called on a result that holds a value,
  // which is undefined behaviour.
  for (const auto& c : cases) {
    const auto opened = open_envelope(c.text);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error().text(), "ключ повреждён") << c.name;
  }
}

}  // namespace
}  // namespace kuvo_common
