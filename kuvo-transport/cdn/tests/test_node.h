#pragma once
// The node's side of a cdn channel for tests: its static key, the keys it agrees with
// the engine, opening the engine's records and sealing its own.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kuvo-transport/cdn/record.h"
#include "kuvo-transport/cdn/record_keys.h"
#include "kuvo-transport/cdn/session.h"

namespace kuvo_transport::cdn::testing {

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A plaintext: data length, acknowledgement, data, `padding` zero bytes.
inline std::vector<std::uint8_t> make_plaintext(std::uint64_t ack, std::span<const std::uint8_t> data,
                                                std::size_t padding = 0) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(data.size() >> 8),
                                static_cast<std::uint8_t>(data.size())};
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(ack >> (8 * i)));
  out.insert(out.end(), data.begin(), data.end());
  out.resize(out.size() + padding);
  return out;
}

struct TestNode {
  X25519Pair static_key = x25519_keypair();
  X25519Pair ephemeral = x25519_keypair();
  CdnCipher cipher = CdnCipher::Aes256Gcm;
  SessionId session_id{};
  X25519Key engine_public{};
  X25519Key shared0{};
  EpochKeys epoch0;
  std::optional<EpochKeys> epoch1;

  // The node learns the session id from the request path and the engine's key from
  // its first record.
  void agree(const SessionId& id, const X25519Key& engine_key, CdnCipher channel_cipher) {
    session_id = id;
    engine_public = engine_key;
    cipher = channel_cipher;
    shared0 = *x25519_shared(static_key.private_key, engine_key);
    epoch0 = std::move(*derive_cdn_keys(shared0, session_id, cipher, ""));
  }
  // After the node has sent its own ephemeral key.
  void change_keys() {
    const X25519Key shared1 = *x25519_shared(ephemeral.private_key, engine_public);
    std::array<std::uint8_t, 64> ikm{};
    std::copy(shared0.begin(), shared0.end(), ikm.begin());
    std::copy(shared1.begin(), shared1.end(), ikm.begin() + 32);
    epoch1 = std::move(*derive_cdn_keys(ikm, session_id, cipher, "2"));
  }

  kuvo_common::EngineResult<OpenedRecord> open(std::vector<std::uint8_t> record) const {
    const OpeningKeys keys{cipher, epoch0, epoch1 ? &*epoch1 : nullptr, kEngineDirection, session_id};
    return open_cdn_record(std::move(record), keys);
  }

  std::uint8_t cipher_flag() const { return cipher == CdnCipher::ChaCha20Poly1305 ? kFlagChaCha20 : 0; }

  // A node record; with_key announces the node's ephemeral key (under epoch 0).
  std::vector<std::uint8_t> seal(std::uint64_t sequence, std::span<const std::uint8_t> plaintext,
                                 bool with_key = false) const {
    const bool use_epoch1 = epoch1 && !with_key;
    std::uint8_t flags = cipher_flag() | (with_key ? kFlagKey : 0) | (use_epoch1 ? kFlagEpoch1 : 0);
    const EpochKeys& keys = use_epoch1 ? *epoch1 : epoch0;
    std::optional<X25519Key> key;
    if (with_key) key = ephemeral.public_key;
    return *seal_cdn_record(keys.for_direction(kNodeDirection), kNodeDirection, flags, sequence, key,
                            plaintext, session_id);
  }
  std::vector<std::uint8_t> data_record(std::uint64_t sequence, std::uint64_t ack, std::string_view data,
                                        bool with_key = false) const {
    return seal(sequence, make_plaintext(ack, as_bytes(data)), with_key);
  }
};

// A session seed with a chosen cipher and fixed shaping draws.
inline CdnSessionSeed test_seed(CdnCipher cipher) {
  CdnSessionSeed seed = draw_session_seed();
  seed.cipher = cipher;
  return seed;
}

}  // namespace kuvo_transport::cdn::testing
