/*
 * Seals a 32-byte proof into a ClientHello's session id and, after the handshake, checks the
 * peer's public key against a pinned hash. attach_reality_state has to run before the first
 * handshake step, because sealing finds its key through the SSL's ex-data slot and does nothing
 * when that slot is empty. The sealing entry points return no error, so a failure leaves the id as
 * it was. The pin check gets the state as an argument and hands its error to the caller.
 */
#include "kuvo-tls/reality_state.h"

#include <fmt/format.h>
#include <openssl/aead.h>
#include <openssl/crypto.h>
#include <openssl/digest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/mem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <mutex>

#include "kuvo-common/crypto/library_error.h"
#include "kuvo-tls/tls_texts.h"
#include "kuvo/settings.h"

namespace kuvo_tls {
namespace {

using kuvo_common::EngineError;

constexpr std::size_t kMagicBytes = 4;
constexpr std::size_t kLabelBytes = 15;
constexpr std::size_t kPlaintextBytes = 16;
// The salt is bytes 0 to 19 of the client random and the nonce bytes 20 to 31, so together they
// use all 32 without overlap.
constexpr std::size_t kSaltBytes = 20;   // client random bytes that salt the key
constexpr std::size_t kNonceBytes = 12;  // the client random's last bytes
constexpr std::size_t kTagBytes = 16;

// Upper-case digits also give -1, which is how is_hex_magic rejects them.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

constexpr bool is_hex_magic(std::string_view text) {
  return text.size() == kMagicBytes * 2 &&
         std::ranges::all_of(text, [](char c) { return hex_value(c) >= 0; });
}

static_assert(is_hex_magic(kuvo::settings::reality_magic),
              "KUVO_REALITY_MAGIC must be 8 lower-case hex digits");
// The label and one counter byte must fill the 16-byte info block in seal exactly.
static_assert(kuvo::settings::reality_label.size() == kLabelBytes, "KUVO_REALITY_LABEL must be 15 bytes");

constexpr std::array<std::uint8_t, kMagicBytes> reality_magic() {
  std::array<std::uint8_t, kMagicBytes> magic{};
  for (std::size_t i = 0; i < kMagicBytes; ++i) {
    const auto hex = kuvo::settings::reality_magic;
    // Two digits make one byte: "1f" gives 1 << 4 | 15 = 31. The static_assert above rules out the
    // -1 of hex_value.
    magic[i] = static_cast<std::uint8_t>(hex_value(hex[2 * i]) << 4 | hex_value(hex[2 * i + 1]));
  }
  return magic;
}

using Reference = std::shared_ptr<const RealityState>;

// Runs when the SSL is freed and drops that connection's share of the state; the pointer is null
// if nothing was attached.
void release_reference(void* /*parent*/, void* pointer, CRYPTO_EX_DATA* /*data*/, int /*index*/,
                       long /*argl*/, void* /*argp*/) {
  delete static_cast<Reference*>(pointer);
}

// The index is registered once per process, and attaching and lookup must use the same one.
int reality_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, release_reference);
  return index;
}

std::uint32_t unix_seconds(std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A clock before 1970 gives 0; otherwise the low 32 bits are kept.
  return seconds < 0 ? 0 : static_cast<std::uint32_t>(seconds);
}

// The hook cannot fail the handshake: a failure leaves the library's random id, and the
// pin check then reports the mismatch. The text is formed for a debugger's eyes only.
kuvo_common::EngineResult<void> seal(const RealityState& state, std::span<std::uint8_t, kSessionIdBytes> out,
                                     std::span<const std::uint8_t, kClientRandomBytes> random,
                                     std::chrono::system_clock::time_point now) {
  // Layout: magic in bytes 0 to 3, time in 4 to 7, random bytes in 8 to 15.
  std::array<std::uint8_t, kPlaintextBytes> plain{};
  const auto magic = reality_magic();
  std::ranges::copy(magic, plain.begin());
  const std::uint32_t seconds = unix_seconds(now);
  // Big-endian, with shifts of 24, 16, 8 and 0: 0x01020304 is stored as 01 02 03 04.
  for (int i = 0; i < 4; ++i) plain[kMagicBytes + i] = static_cast<std::uint8_t>(seconds >> (24 - 8 * i));
  if (RAND_bytes(plain.data() + 8, 8) != 1)
    return std::unexpected(
        EngineError::other(fmt::format(fmt::runtime(texts::kRealityRandom), kuvo_common::library_error())));

  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> prk{};
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> key{};
  unsigned int length = 0;
  // HKDF-Extract with SHA-256: the salt goes in as the HMAC key and the state's key as the
  // message. Swapping them would derive a different key.
  if (HMAC(EVP_sha256(), random.data(), kSaltBytes, state.key.data(), state.key.size(), prk.data(),
           &length) == nullptr)
    return std::unexpected(
        EngineError::other(fmt::format(fmt::runtime(texts::kRealityHmac), kuvo_common::library_error())));
  std::array<std::uint8_t, kLabelBytes + 1> info{};
  std::ranges::copy(kuvo::settings::reality_label, info.begin());
  // HKDF-Expand ends its first block's input with the counter 1. One block gives 32 bytes, just
  // what AES-256 needs, so no second round follows.
  info.back() = 0x01;
  if (HMAC(EVP_sha256(), prk.data(), prk.size(), info.data(), info.size(), key.data(), &length) == nullptr)
    return std::unexpected(
        EngineError::other(fmt::format(fmt::runtime(texts::kRealityHmac), kuvo_common::library_error())));
  OPENSSL_cleanse(prk.data(), prk.size());

  bssl::ScopedEVP_AEAD_CTX aead;
  const bool ready =
      EVP_AEAD_CTX_init(aead.get(), EVP_aead_aes_256_gcm(), key.data(), key.size(), kTagBytes, nullptr) == 1;
  // Wiped before the result is checked, so that the failure path clears it too; the context no
  // longer needs this copy.
  OPENSSL_cleanse(key.data(), key.size());
  if (!ready)
    return std::unexpected(
        EngineError::other(fmt::format(fmt::runtime(texts::kRealityCipher), kuvo_common::library_error())));
  std::array<std::uint8_t, kSessionIdBytes> sealed{};
  std::size_t sealed_length = 0;
  // 16 bytes of plaintext and a 16-byte tag fill the 32-byte session id exactly. The whole client
  // random is the associated data, so the proof opens only with the random it was sealed for.
  if (EVP_AEAD_CTX_seal(aead.get(), sealed.data(), &sealed_length, sealed.size(),
                        random.data() + kClientRandomBytes - kNonceBytes, kNonceBytes, plain.data(),
                        plain.size(), random.data(), random.size()) != 1 ||
      sealed_length != sealed.size())
    return std::unexpected(
        EngineError::other(fmt::format(fmt::runtime(texts::kRealitySeal), kuvo_common::library_error())));
  // Copied only after success, so no failure leaves a half-written id.
  std::ranges::copy(sealed, out.begin());
  return {};
}

}  // namespace

void attach_reality_state(SSL* ssl, std::shared_ptr<const RealityState> state) {
  const int index = reality_index();
  // Attaching again replaces the earlier state; without this delete its reference would leak. The
  // slot holds a heap-allocated shared_ptr, which keeps the state alive as long as the SSL.
  delete static_cast<Reference*>(SSL_get_ex_data(ssl, index));
  SSL_set_ex_data(ssl, index, new Reference(std::move(state)));
}

const RealityState* reality_state_of(const SSL* ssl) {
  const auto* reference = static_cast<const Reference*>(SSL_get_ex_data(ssl, reality_index()));
  // The pointer is borrowed: it is valid until the SSL is freed or another state is attached.
  return reference ? reference->get() : nullptr;
}

void seal_reality_session_id(SSL* ssl, std::uint8_t* session_id, std::size_t length,
                             const std::uint8_t* client_random) {
  // The fixed-size spans below require exactly 32 bytes, so any other length has to stop here.
  if (ssl == nullptr || session_id == nullptr || client_random == nullptr || length != kSessionIdBytes)
    return;
  seal_reality_session_id_at(
      ssl, std::span<std::uint8_t, kSessionIdBytes>(session_id, kSessionIdBytes),
      std::span<const std::uint8_t, kClientRandomBytes>(client_random, kClientRandomBytes),
      std::chrono::system_clock::now());
}

void seal_reality_session_id_at(SSL* ssl, std::span<std::uint8_t, kSessionIdBytes> session_id,
                                std::span<const std::uint8_t, kClientRandomBytes> client_random,
                                std::chrono::system_clock::time_point now) {
  const RealityState* state = ssl ? reality_state_of(ssl) : nullptr;
  if (state == nullptr) return;
  (void)seal(*state, session_id, client_random, now);
}

kuvo_common::EngineResult<std::array<std::uint8_t, 32>> public_key_pin(X509* certificate) {
  bssl::UniquePtr<EVP_PKEY> key(X509_get_pubkey(certificate));
  if (!key)
    return std::unexpected(EngineError::other(
        fmt::format(fmt::runtime(texts::kRealityPublicKey), kuvo_common::library_error())));
  std::uint8_t* der = nullptr;
  // Given a null pointer, i2d_PUBKEY allocates the output itself, hence the OPENSSL_free once the
  // hash is taken.
  const int length = i2d_PUBKEY(key.get(), &der);
  if (length <= 0)
    return std::unexpected(EngineError::other(
        fmt::format(fmt::runtime(texts::kRealityPublicKeyDer), kuvo_common::library_error())));
  std::array<std::uint8_t, 32> pin{};
  SHA256(der, static_cast<std::size_t>(length), pin.data());
  OPENSSL_free(der);
  return pin;
}

kuvo_common::EngineResult<void> check_reality_pin(const SSL* ssl, const RealityState& state) {
  // SSL_get_peer_certificate returns a new reference, which the UniquePtr releases.
  bssl::UniquePtr<X509> leaf(SSL_get_peer_certificate(ssl));
  if (!leaf) return std::unexpected(EngineError::other(std::string(texts::kRealityNoCertificate)));
  const auto pin = public_key_pin(leaf.get());
  if (!pin) return std::unexpected(pin.error());
  // Compares in constant time, so the duration does not show where the hashes differ.
  if (CRYPTO_memcmp(pin->data(), state.pin.data(), pin->size()) != 0)
    return std::unexpected(EngineError::other(std::string(texts::kRealityWrongPin)));
  return {};
}

}  // namespace kuvo_tls
