#pragma once
// The per-connection state behind BoringSSL's five QUIC callbacks: the secrets of each
// level as TLS hands them over, each level's outgoing handshake bytes in a buffer of
// fixed capacity, the read and write levels, and the alert TLS sent. The callbacks reach
// it through an attachment slot of the TLS connection and run synchronously inside the
// TLS calls of the one task that owns the connection.
#include <openssl/ssl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "kuvo-quic/key_update.h"
#include "kuvo-quic/level.h"
#include "kuvo-quic/secret.h"
#include "kuvo-quic/suite.h"
#include "kuvo-quic/tls_error.h"

namespace kuvo_quic {

struct LevelRecord {
  const QuicSuite* suite = nullptr;
  std::optional<TrafficSecret> write_secret;
  std::optional<TrafficSecret> read_secret;
  int version_index = 0;
  // Reserved once to the level's maximum flight length; never grows past it.
  std::vector<std::uint8_t> outgoing;
};

enum class SecretDirection : std::uint8_t { Read, Write };

struct SessionState {
  std::optional<QuicTlsError> stored_alert;
  std::array<LevelRecord, kLevelCount> levels;
  KeyPhaseSecrets next_application_secrets;
  bssl::UniquePtr<SSL> ssl;
  bool early_data_rejected = false;
  bool server_side = false;
  bool new_read_secret = false;
  bool handshaking = true;
  EncryptionLevel read_level = EncryptionLevel::Initial;
  EncryptionLevel write_level = EncryptionLevel::Initial;
  int version_index = 0;

  // Empty level records with buffers sized by SSL_quic_max_handshake_flight_len.
  SessionState(bssl::UniquePtr<SSL> connection, int version);

  // The state attached to a TLS connection, or nullptr.
  static SessionState* of(const SSL* connection);
  // Attaches this state to its TLS connection.
  void attach();

  std::expected<void, QuicTlsError> store_secret(EncryptionLevel level, SecretDirection direction,
                                                 const SSL_CIPHER* cipher,
                                                 std::span<const std::uint8_t> secret);
  std::expected<void, QuicTlsError> queue_handshake_data(EncryptionLevel level,
                                                         std::span<const std::uint8_t> bytes);

  // One handshake advance: SSL_do_handshake while handshaking, then post-handshake
  // messages once it has finished; a stored alert wins over any other result.
  std::expected<void, QuicTlsError> advance_handshake();
  // The stored alert's error, the thread's error queue cleared for the next connection.
  std::optional<QuicTlsError> alert_result() const;
  // The classified result of a TLS call's SSL_get_error code.
  std::expected<void, QuicTlsError> classify(int code);

  // The pair of a level whose suite and both secrets are present.
  std::expected<SecretPair, QuicTlsError> secret_pair(EncryptionLevel level) const;
};

// The table of the five callbacks, in BoringSSL's order.
const SSL_QUIC_METHOD* quic_method();

// The TLS info callback: state changes, alerts and handshake start and end.
void log_tls_event(const SSL* connection, int event, int value);

// The attachment slots of the state and of the Session, made once per process.
int session_state_slot();
int session_slot();

}  // namespace kuvo_quic
