#pragma once
// The secrets of the next 1-RTT key phase (RFC 9001 §6): empty until Application keys
// are first handed out, then one phase ahead; each call to next_keys makes that phase's
// packet keys and advances once more.
#include <expected>
#include <optional>

#include "kuvo-quic/key.h"
#include "kuvo-quic/secret.h"

namespace kuvo_quic {

class KeyPhaseSecrets {
 public:
  bool started() const { return next_.has_value(); }
  // Stores `application` advanced by one phase.
  std::expected<void, QuicTlsError> start(const SecretPair& application);
  // Nothing before start.
  std::optional<std::expected<PacketKeyPair, QuicTlsError>> next_keys();

 private:
  std::optional<SecretPair> next_;
};

}  // namespace kuvo_quic
