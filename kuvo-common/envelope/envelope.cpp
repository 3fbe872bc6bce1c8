// Written against the part of the API that BoringSSL and OpenSSL 3 share, so that
// the engine (BoringSSL) and the service and client (OpenSSL) build the same file.
#include "kuvo-common/envelope/envelope.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "kuvo-common/base64.h"
#include "kuvo-common/hex_digit.h"
#include "kuvo-common/unicode.h"
#include "kuvo/settings.h"

namespace kuvo_common {
namespace {

constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kHmacBlockLen = 64;  // SHA-256 block size
constexpr std::size_t kNonceLabelLen = 5;
// A body of exactly this size, 32 bytes, is a nonce and a tag around an empty ciphertext.
constexpr std::size_t kMinEnvelopeLen = kEnvelopeNonceLen + kEnvelopeTagLen;
constexpr std::string_view kTagLabel = "kv1";

constexpr bool is_hex_key(std::string_view text) {
  if (text.size() != kKeyLen * 2) return false;
  for (const char c : text) {
    if (hex_digit_value(c) < 0) return false;
  }
  return true;
}

// key_from_hex does not test its digits, so a bad one would put the -1 of hex_digit_value into the
// key unnoticed. Checking here stops the build instead.
static_assert(is_hex_key(kuvo::settings::envelope_mac_key), "KUVO_ENVELOPE_MAC_KEY must be 64 hex digits");
static_assert(is_hex_key(kuvo::settings::envelope_stream_key),
              "KUVO_ENVELOPE_STREAM_KEY must be 64 hex digits");
static_assert(kuvo::settings::envelope_nonce_label.size() == kNonceLabelLen,
              "KUVO_ENVELOPE_NONCE_LABEL must be 5 bytes");

std::array<std::uint8_t, kKeyLen> key_from_hex(std::string_view hex) {
  std::array<std::uint8_t, kKeyLen> key{};
  for (std::size_t i = 0; i < kKeyLen; ++i) {
    key[i] = static_cast<std::uint8_t>(hex_digit_value(hex[2 * i]) << 4 | hex_digit_value(hex[2 * i + 1]));
  }
  return key;
}

// The MAC key is held only folded into HMAC's two pad blocks; the keystream key as is.
struct EnvelopeKeys {
  std::array<std::uint8_t, kHmacBlockLen> inner_pad;
  std::array<std::uint8_t, kHmacBlockLen> outer_pad;
  std::array<std::uint8_t, kKeyLen> stream_key;
};

// HMAC pads a short key with zeros to the 64-byte block. XOR with zero changes nothing, so only
// the first 32 bytes of each pad take key bytes and the rest stay 0x36 and 0x5c. A key longer than
// the block would have to be hashed first.
EnvelopeKeys make_keys() {
  EnvelopeKeys keys{};
  const auto mac_key = key_from_hex(kuvo::settings::envelope_mac_key);
  keys.inner_pad.fill(0x36);
  keys.outer_pad.fill(0x5c);
  for (std::size_t i = 0; i < kKeyLen; ++i) {
    keys.inner_pad[i] ^= mac_key[i];
    keys.outer_pad[i] ^= mac_key[i];
  }
  keys.stream_key = key_from_hex(kuvo::settings::envelope_stream_key);
  return keys;
}

// Built on the first call; the language makes this initialization happen once even when threads
// race to it.
const EnvelopeKeys& envelope_keys() {
  static const EnvelopeKeys keys = make_keys();
  return keys;
}

// A view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The digest calls fail only when memory runs out; there is no sound way on.
void require(int ok) {
  if (ok != 1) std::abort();
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// One digest context used again and again: start, then add as often as needed, then finish. After
// finish, start must run before the next add. The context is held by unique_ptr, so the object
// frees it and cannot be copied.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) std::abort();
  }
  Sha256& start() {
    require(EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr));
    return *this;
  }
  Sha256& add(std::span<const std::uint8_t> bytes) {
    require(EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()));
    return *this;
  }
  Sha256Digest finish() {
    Sha256Digest out{};
    unsigned int len = 0;
    require(EVP_DigestFinal_ex(ctx_.get(), out.data(), &len));
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
};

}  // namespace

// The parts are joined without lengths or separators, so {"ab", "c"} and {"a", "bc"} give the same
// digest.
Sha256Digest digest_parts(ByteParts parts) {
  Sha256 sha;
  sha.start();
  for (const auto part : parts) sha.add(part);
  return sha.finish();
}

// HMAC is H(outer pad, H(inner pad, message)). The inner digest is copied out before start resets
// the same context for the outer pass.
Sha256Digest mac_parts(ByteParts parts) {
  const auto& keys = envelope_keys();
  Sha256 sha;
  sha.start().add(keys.inner_pad);
  for (const auto part : parts) sha.add(part);
  const Sha256Digest inner = sha.finish();
  return sha.start().add(keys.outer_pad).add(inner).finish();
}

// Block number i of the keystream is SHA-256 of the stream key, the nonce and i as 4 big-endian
// bytes. A 65-byte buffer uses blocks 0 and 1 whole and 1 byte of block 2. The 32-bit counter
// covers 2^32 blocks, 128 GiB, under one nonce.
void apply_keystream(std::span<const std::uint8_t, kEnvelopeNonceLen> nonce, std::span<std::uint8_t> buffer) {
  const auto& keys = envelope_keys();
  Sha256 sha;
  std::uint32_t counter = 0;
  for (std::size_t offset = 0; offset < buffer.size(); offset += 32, ++counter) {
    const std::array<std::uint8_t, 4> counter_be = {
        static_cast<std::uint8_t>(counter >> 24), static_cast<std::uint8_t>(counter >> 16),
        static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
    const Sha256Digest block = sha.start().add(keys.stream_key).add(nonce).add(counter_be).finish();
    const std::size_t n = std::min<std::size_t>(32, buffer.size() - offset);
    for (std::size_t i = 0; i < n; ++i) buffer[offset + i] ^= block[i];
  }
}

std::expected<std::string, EnvelopeCorrupt> open_envelope(std::string_view text) {
  if (!text.starts_with(kEnvelopePrefix)) return std::unexpected(EnvelopeCorrupt{});
  auto decoded = decode_base64(text.substr(kEnvelopePrefix.size()), Base64Alphabet::UrlSafe,
                               Base64Strictness::AlphabetOnly);
  // Must come before the split below: with fewer than 16 bytes the subtraction would wrap, and
  // with fewer than 32 the nonce would run into the tag.
  if (!decoded || decoded->size() < kMinEnvelopeLen) return std::unexpected(EnvelopeCorrupt{});
  std::span<std::uint8_t> body(*decoded);
  const auto sealed = body.first(body.size() - kEnvelopeTagLen);
  const auto tag = body.last(kEnvelopeTagLen);
  const Sha256Digest expected = mac_parts({bytes_of(kTagLabel), sealed});
  // Constant time: every byte difference counts before the one decision.
  if (CRYPTO_memcmp(expected.data(), tag.data(), kEnvelopeTagLen) != 0) {
    return std::unexpected(EnvelopeCorrupt{});
  }
  // This span still points into the decoded vector, so decryption overwrites it in place. The tag
  // covers the encrypted bytes and therefore has to be checked first.
  const auto ciphertext = sealed.subspan(kEnvelopeNonceLen);
  apply_keystream(sealed.first<kEnvelopeNonceLen>(), ciphertext);
  std::string plaintext(reinterpret_cast<const char*>(ciphertext.data()), ciphertext.size());
  if (!is_valid_utf8(plaintext)) return std::unexpected(EnvelopeCorrupt{});
  return plaintext;
}

std::string seal_envelope(std::string_view plaintext) {
  if (plaintext.empty() || plaintext.starts_with(kEnvelopePrefix)) return std::string(plaintext);
  // The nonce is the first 16 bytes of this MAC, so sealing needs no random source and equal texts
  // give equal envelopes.
  const Sha256Digest nonce_mac =
      mac_parts({bytes_of(kuvo::settings::envelope_nonce_label), bytes_of(plaintext)});
  std::vector<std::uint8_t> body;
  body.reserve(kMinEnvelopeLen + plaintext.size());
  body.insert(body.end(), nonce_mac.begin(), nonce_mac.begin() + kEnvelopeNonceLen);
  body.insert(body.end(), plaintext.begin(), plaintext.end());
  // Taken only once the nonce and text are in place, because an insert that reallocates would
  // leave the span dangling. It ends before the tag, which is appended last.
  std::span<std::uint8_t> whole(body);
  apply_keystream(whole.first<kEnvelopeNonceLen>(), whole.subspan(kEnvelopeNonceLen));
  // Computed after encryption, over the same bytes that open_envelope checks. For "{}" the body is
  // 16 + 2 + 16 = 34 bytes, which gives 46 characters after the prefix.
  const Sha256Digest tag = mac_parts({bytes_of(kTagLabel), whole});
  body.insert(body.end(), tag.begin(), tag.begin() + kEnvelopeTagLen);
  return std::string(kEnvelopePrefix) + encode_base64(body, Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
}

}  // namespace kuvo_common
