#pragma once
// The REALITY-style client: the outbound's node key sealed into the ClientHello's
// legacy session id, and the node certificate's public key checked against a pin
// instead of a certificate chain.
#include <openssl/base.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "kuvo-common/engine_error.h"

namespace kuvo_tls {

inline constexpr std::size_t kRealityKeyBytes = 32;
inline constexpr std::size_t kSessionIdBytes = 32;
inline constexpr std::size_t kClientRandomBytes = 32;

// Shared by every connection of one outbound.
struct RealityState {
  std::array<std::uint8_t, kRealityKeyBytes> key{};
  std::array<std::uint8_t, 32> pin{};  // SHA-256 of the node's SubjectPublicKeyInfo
};

// Makes `ssl` a REALITY connection: its session id will carry the sealed proof.
void attach_reality_state(SSL* ssl, std::shared_ptr<const RealityState> state);
// The state attached to `ssl`, or null.
const RealityState* reality_state_of(const SSL* ssl);

// Replaces the library's random session id with the sealed proof; leaves it alone for
// a connection without REALITY state or when sealing fails (the pin check then fails).
void seal_reality_session_id(SSL* ssl, std::uint8_t* session_id, std::size_t length,
                             const std::uint8_t* client_random);
// The same with an explicit wall time, for tests.
void seal_reality_session_id_at(SSL* ssl, std::span<std::uint8_t, kSessionIdBytes> session_id,
                                std::span<const std::uint8_t, kClientRandomBytes> client_random,
                                std::chrono::system_clock::time_point now);

// SHA-256 of the certificate's public key in DER SubjectPublicKeyInfo form.
kuvo_common::EngineResult<std::array<std::uint8_t, 32>> public_key_pin(X509* certificate);
// The pin check after a handshake: the peer's key must hash to the state's pin.
kuvo_common::EngineResult<void> check_reality_pin(const SSL* ssl, const RealityState& state);

}  // namespace kuvo_tls
