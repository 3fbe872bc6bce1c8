/*
 * Derives the AEAD contexts that seal and open records, and does the X25519 steps.
 * derive_cdn_keys() runs one piece of key material through HKDF-SHA256 twice under different
 * labels, which gives each direction its own key; another suffix gives another pair from the same
 * material. A failed step returns an error instead of a partly made pair.
 */
#include "kuvo-transport/cdn/record_keys.h"

#include <openssl/aead.h>
#include <openssl/cpu.h>
#include <openssl/curve25519.h>
#include <openssl/hmac.h>

#include <fmt/format.h>
#include <string>
#include <vector>

#include "kuvo-common/crypto/library_error.h"
#include "kuvo-transport/cdn/cdn_texts.h"
#include "kuvo/settings.h"

namespace kuvo_transport::cdn {
namespace {

using kuvo_common::EngineError;
using kuvo_common::EngineResult;

// The labels enter the derivation byte for byte, so both ends need identical ones. These checks
// catch a change of length, not of content.
static_assert(kuvo::settings::cdn_up_label.size() == 12, "the up label is 12 bytes");
static_assert(kuvo::settings::cdn_down_label.size() == 14, "the down label is 14 bytes");

constexpr std::size_t kTagLength = 16;

struct HmacFree {
  void operator()(HMAC_CTX* context) const { HMAC_CTX_free(context); }
};

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// Without AES instructions ChaCha20 is usually the faster cipher in software. The answer depends
// on this machine, so two ends may prefer different ciphers.
CdnCipher preferred_cipher() {
  return EVP_has_aes_hardware() ? CdnCipher::Aes256Gcm : CdnCipher::ChaCha20Poly1305;
}

RecordAead::RecordAead(evp_aead_ctx_st* context) : context_(context) {}

void RecordAead::Free::operator()(evp_aead_ctx_st* context) const { EVP_AEAD_CTX_free(context); }

// Feeding the parts in turn equals one HMAC over their concatenation, without building it. Part
// borders leave no trace: "ab", "c" and "a", "bc" give the same result.
EngineResult<std::array<std::uint8_t, 32>> hmac_sha256_parts(
    std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> parts) {
  const auto refused = [] {
    return EngineError::other(fmt::format(fmt::runtime(kTextHmac), kuvo_common::library_error()));
  };
  std::unique_ptr<HMAC_CTX, HmacFree> context(HMAC_CTX_new());
  if (!context || !HMAC_Init_ex(context.get(), key.data(), key.size(), EVP_sha256(), nullptr)) {
    return std::unexpected(refused());
  }
  for (const auto part : parts) {
    if (!HMAC_Update(context.get(), part.data(), part.size())) return std::unexpected(refused());
  }
  std::array<std::uint8_t, 32> out{};
  unsigned int length = 0;
  if (!HMAC_Final(context.get(), out.data(), &length) || length != out.size())
    return std::unexpected(refused());
  return out;
}

EngineResult<RecordAead> derive_record_key(std::span<const std::uint8_t> ikm, const SessionId& session_id,
                                           CdnCipher cipher, std::string_view info) {
  // HKDF-SHA256 with the session id as salt and one output block.
  auto prk = hmac_sha256_parts(session_id, {ikm});
  if (!prk) return std::unexpected(prk.error());
  static constexpr std::array<std::uint8_t, 1> kFirstBlock{0x01};
  // The first HKDF block is HMAC(prk, info | 01). Its 32 bytes are exactly the key size of both
  // ciphers, so no second block is needed.
  auto block = hmac_sha256_parts(*prk, {bytes_of(info), kFirstBlock});
  if (!block) return std::unexpected(block.error());
  const EVP_AEAD* aead =
      cipher == CdnCipher::ChaCha20Poly1305 ? EVP_aead_chacha20_poly1305() : EVP_aead_aes_256_gcm();
  EVP_AEAD_CTX* context = EVP_AEAD_CTX_new(aead, block->data(), block->size(), kTagLength);
  // The context has its own copy of the key by now. Wiping before the null check covers success
  // and failure alike.
  OPENSSL_cleanse(block->data(), block->size());
  OPENSSL_cleanse(prk->data(), prk->size());
  if (context == nullptr) {
    return std::unexpected(
        EngineError::other(fmt::format(fmt::runtime(kTextCipherNotMade), kuvo_common::library_error())));
  }
  return RecordAead(context);
}

EngineResult<EpochKeys> derive_cdn_keys(std::span<const std::uint8_t> ikm, const SessionId& session_id,
                                        CdnCipher cipher, std::string_view suffix) {
  const std::string up_info = fmt::format("{}{}", kuvo::settings::cdn_up_label, suffix);
  auto up = derive_record_key(ikm, session_id, cipher, up_info);
  if (!up) return std::unexpected(up.error());
  const std::string down_info = fmt::format("{}{}", kuvo::settings::cdn_down_label, suffix);
  auto down = derive_record_key(ikm, session_id, cipher, down_info);
  if (!down) return std::unexpected(down.error());
  return EpochKeys{std::move(*up), std::move(*down)};
}

EngineResult<X25519Key> x25519_shared(const X25519Key& own_private, const X25519Key& peer_public) {
  X25519Key shared{};
  // X25519() returns 0 when the peer's point has small order, which would make the secret
  // predictable, so such a key is refused.
  if (!X25519(shared.data(), own_private.data(), peer_public.data())) {
    return std::unexpected(EngineError::protocol(std::string(kTextBadPublicKey)));
  }
  return shared;
}

X25519Pair x25519_keypair() {
  X25519Pair pair{};
  // The library takes the public key's buffer first; swapping the arguments would put the secret
  // into public_key.
  X25519_keypair(pair.public_key.data(), pair.private_key.data());
  return pair;
}

}  // namespace kuvo_transport::cdn
