#pragma once
// The cdn channel's keys: HKDF-SHA256 over the X25519 secrets, salted with the session
// id, one AEAD context per direction and epoch.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>

#include "kuvo-common/engine_error.h"

struct evp_aead_ctx_st;

namespace kuvo_transport::cdn {

using SessionId = std::array<std::uint8_t, 16>;
using X25519Key = std::array<std::uint8_t, 32>;

enum class CdnCipher : std::uint8_t { Aes256Gcm, ChaCha20Poly1305 };

// AES-256-GCM where the processor has AES instructions, else ChaCha20-Poly1305.
CdnCipher preferred_cipher();

// One AEAD context (key and cipher), 16-byte tags.
class RecordAead {
 public:
  RecordAead() = default;  // no key yet
  explicit RecordAead(evp_aead_ctx_st* context);
  evp_aead_ctx_st* get() const { return context_.get(); }

 private:
  struct Free {
    void operator()(evp_aead_ctx_st* context) const;
  };
  std::unique_ptr<evp_aead_ctx_st, Free> context_;
};

// One epoch's pair: index 0 seals the engine's records, index 1 the node's.
struct EpochKeys {
  RecordAead up;
  RecordAead down;

  // The context for records of the given direction byte (1: engine, 2: node).
  const RecordAead& for_direction(std::uint8_t direction) const { return direction == 1 ? up : down; }
};

kuvo_common::EngineResult<std::array<std::uint8_t, 32>> hmac_sha256_parts(
    std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> parts);

kuvo_common::EngineResult<RecordAead> derive_record_key(std::span<const std::uint8_t> ikm,
                                                        const SessionId& session_id, CdnCipher cipher,
                                                        std::string_view info);

// `suffix` is empty for epoch 0 and "2" for epoch 1.
kuvo_common::EngineResult<EpochKeys> derive_cdn_keys(std::span<const std::uint8_t> ikm,
                                                     const SessionId& session_id, CdnCipher cipher,
                                                     std::string_view suffix);

// X25519(private, peer public); an all-zero result is refused.
kuvo_common::EngineResult<X25519Key> x25519_shared(const X25519Key& own_private,
                                                   const X25519Key& peer_public);

struct X25519Pair {
  X25519Key public_key;
  X25519Key private_key;
};
X25519Pair x25519_keypair();

}  // namespace kuvo_transport::cdn
