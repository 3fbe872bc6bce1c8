/*
 * Keeps what BoringSSL hands over during a handshake in the connection's SessionState. The
 * callbacks turn the SSL pointer into that state through session_state_slot(), so attach() has to
 * run before a TLS call that can reach them. advance_handshake() drives TLS; the callbacks run
 * inside it and fill the level records or stored_alert, and it then judges the outcome from the
 * alert and the TLS error code. secret_pair() reads the secrets of a level once both directions
 * have arrived.
 */
#include "kuvo-quic/session_state.h"

#include <openssl/err.h>

#include <fmt/format.h>

#include <algorithm>

#include "kuvo-quic/alert.h"
#include "kuvo-quic/log_targets.h"

namespace kuvo_quic {
namespace {

// Only a connection this provider made reaches the callbacks, and each has its state;
// a missing one fails the TLS call instead of the process.
SessionState* state_of(const SSL* ssl) {
  SessionState* state = SessionState::of(ssl);
  if (state == nullptr) kSessionStateLog.error("BUG: SessionState instance missing");
  return state;
}

int set_read_secret(SSL* ssl, ssl_encryption_level_t level, const SSL_CIPHER* cipher,
                    const std::uint8_t* secret, std::size_t length) {
  SessionState* state = state_of(ssl);
  // The expected result collapses to 1 or 0 here, so BoringSSL learns that storing failed but not
  // the reason.
  return state != nullptr &&
         state->store_secret(to_level(level), SecretDirection::Read, cipher, {secret, length});
}

int set_write_secret(SSL* ssl, ssl_encryption_level_t level, const SSL_CIPHER* cipher,
                     const std::uint8_t* secret, std::size_t length) {
  SessionState* state = state_of(ssl);
  return state != nullptr &&
         state->store_secret(to_level(level), SecretDirection::Write, cipher, {secret, length});
}

int add_handshake_data(SSL* ssl, ssl_encryption_level_t level, const std::uint8_t* data, std::size_t length) {
  SessionState* state = state_of(ssl);
  return state != nullptr && state->queue_handshake_data(to_level(level), {data, length});
}

// Nothing to push out: add_handshake_data has already put the bytes in their level's outgoing
// buffer.
int flush_flight(SSL*) { return 1; }

int send_alert(SSL* ssl, ssl_encryption_level_t, std::uint8_t alert) {
  SessionState* state = state_of(ssl);
  if (state == nullptr) return 0;
  // The alert is recorded and the callback still reports success; advance_handshake() picks it up
  // through alert_result() once the TLS call returns.
  state->stored_alert = alert_error(alert);
  return 1;
}

// Filled by position. The two secret callbacks have the same signature, so swapping them would
// still compile and would file read secrets as write secrets.
constexpr SSL_QUIC_METHOD kQuicMethod{set_read_secret, set_write_secret, add_handshake_data, flush_flight,
                                      send_alert};

}  // namespace

int session_state_slot() {
  // The static gives every call the same index; a fresh index per call would make of() look in a
  // different slot from the one attach() filled.
  static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

int session_slot() {
  static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

const SSL_QUIC_METHOD* quic_method() { return &kQuicMethod; }

SessionState::SessionState(bssl::UniquePtr<SSL> connection, int version)
    : ssl(std::move(connection)), version_index(version) {
  // The index doubles as BoringSSL's level number in the cast below, so the order of levels has to
  // match ssl_encryption_level_t.
  for (std::size_t i = 0; i < kLevelCount; ++i) {
    levels[i].version_index = version;
    // The reserved capacity is the limit that queue_handshake_data() enforces. The size is asked
    // of the member ssl because the connection parameter has been moved from.
    levels[i].outgoing.reserve(
        SSL_quic_max_handshake_flight_len(ssl.get(), static_cast<ssl_encryption_level_t>(i)));
  }
}

SessionState* SessionState::of(const SSL* connection) {
  return static_cast<SessionState*>(SSL_get_ex_data(connection, session_state_slot()));
}

// Stores a bare pointer, so this object must stay at its address for as long as TLS calls can run
// callbacks on the connection.
void SessionState::attach() { SSL_set_ex_data(ssl.get(), session_state_slot(), this); }

std::expected<void, QuicTlsError> SessionState::store_secret(EncryptionLevel level, SecretDirection direction,
                                                             const SSL_CIPHER* cipher,
                                                             std::span<const std::uint8_t> secret) {
  // The suite and the secret's length are checked before the record is touched, so a failure in
  // either leaves the level as it was.
  auto suite = suite_for_cipher(SSL_CIPHER_get_id(cipher));
  if (!suite) return std::unexpected(suite.error());
  auto value = TrafficSecret::from(secret);
  if (!value) return std::unexpected(QuicTlsError::io(fmt::format("secret too long: {}", secret.size())));
  LevelRecord& record = levels[index_of(level)];
  // Comparing pointers is enough, since suite_for_cipher() returns addresses within one static
  // table. Both directions of a level must agree on the suite.
  if (record.suite != nullptr && record.suite != *suite) {
    return std::unexpected(
        QuicTlsError::io(fmt::format("cipher suite changed at level {}", level_name(level))));
  }
  record.suite = *suite;
  auto& slot = direction == SecretDirection::Read ? record.read_secret : record.write_secret;
  // The same secret delivered twice is accepted; a different one for a filled slot is an error and
  // the old value stays.
  if (slot && !(*slot == *value)) {
    return std::unexpected(QuicTlsError::io(fmt::format("secret changed at level {}", level_name(level))));
  }
  slot = *value;
  // Even a repeated read secret sets read_level and raises new_read_secret again.
  if (direction == SecretDirection::Read) {
    read_level = level;
    new_read_secret = true;
  }
  return {};
}

std::expected<void, QuicTlsError> SessionState::queue_handshake_data(EncryptionLevel level,
                                                                     std::span<const std::uint8_t> bytes) {
  // Relies on EncryptionLevel being ordered by handshake progress. Bytes for the current write
  // level or a later one are accepted.
  if (level < write_level) {
    return std::unexpected(
        QuicTlsError::io(fmt::format("add_handshake_data for previous write level {}", level_name(level))));
  }
  std::vector<std::uint8_t>& outgoing = levels[index_of(level)].outgoing;
  // Size never exceeds capacity, so the subtraction cannot wrap, and the insert below never
  // reallocates. With a capacity of 1000 and 900 bytes queued, 100 more fit and 101 are refused
  // whole.
  if (bytes.size() > outgoing.capacity() - outgoing.size()) {
    return std::unexpected(QuicTlsError::io(
        fmt::format("add_handshake_data exceeded buffer capacity for level {}", level_name(level))));
  }
  outgoing.insert(outgoing.end(), bytes.begin(), bytes.end());
  return {};
}

std::optional<QuicTlsError> SessionState::alert_result() const {
  if (!stored_alert) return std::nullopt;
  // The alert itself is not reset, so later calls report it again.
  ERR_clear_error();
  return stored_alert;
}

std::expected<void, QuicTlsError> SessionState::classify(int code) {
  auto verdict = classify_ssl_error(code);
  if (!verdict) return std::unexpected(verdict.error());
  // Rejected early data is not a failure: the reset lets the handshake go on without it, and the
  // flag tells the caller that the early data was not accepted.
  if (*verdict == SslErrorClass::EarlyDataRejected) {
    SSL_reset_early_data_reject(ssl.get());
    early_data_rejected = true;
  }
  return {};
}

std::expected<void, QuicTlsError> SessionState::advance_handshake() {
  // Cleared on each call, so the flag speaks for the latest advance alone.
  early_data_rejected = false;
  if (handshaking) {
    // SSL_get_error must directly follow the call it explains, because it also looks at the
    // thread's error queue.
    const int code = SSL_get_error(ssl.get(), SSL_do_handshake(ssl.get()));
    handshaking = SSL_in_init(ssl.get()) != 0;
    // Checked before classify(), which would otherwise report the generic TLS failure that
    // accompanies an alert.
    if (auto alert = alert_result()) return std::unexpected(*alert);
    if (auto r = classify(code); !r) return r;
    // An unfinished handshake without an error counts as success; the next call resumes it. Once
    // finished, control falls through, so post-handshake messages are handled in the same call.
    if (handshaking) return {};
  }
  const int code = SSL_get_error(ssl.get(), SSL_process_quic_post_handshake(ssl.get()));
  if (auto alert = alert_result()) return std::unexpected(*alert);
  return classify(code);
}

std::expected<SecretPair, QuicTlsError> SessionState::secret_pair(EncryptionLevel level) const {
  const LevelRecord& record = levels[index_of(level)];
  if (record.suite == nullptr || !record.write_secret || !record.read_secret) {
    return std::unexpected(
        QuicTlsError::io(fmt::format("failed building secrets for level {}", level_name(level))));
  }
  return SecretPair{record.suite, *record.write_secret, *record.read_secret, record.version_index};
}

void log_tls_event(const SSL* connection, int event, int value) {
  const char* state = SSL_state_string_long(connection);
  // Events combine bits, such as SSL_CB_ALERT with SSL_CB_READ, so each test masks a bit instead
  // of comparing the whole value.
  if (event & SSL_CB_LOOP) {
    kSessionStateLog.trace("SSL:ACCEPT_LOOP:{}", state);
  } else if (event & SSL_CB_ALERT) {
    kSessionStateLog.error("SSL:ALERT:{}{}", (event & SSL_CB_READ) ? "READ:" : "WRITE:", state);
  } else if (event & SSL_CB_EXIT) {
    if (value == 1) {
      kSessionStateLog.trace("SSL:ACCEPT_EXIT_OK:{}", state);
    } else {
      kSessionStateLog.trace("SSL:ACCEPT_EXIT_FAIL:{}", state);
    }
  } else if (event & SSL_CB_HANDSHAKE_START) {
    kSessionStateLog.trace("SSL:HANDSHAKE_START:{}", state);
  } else if (event & SSL_CB_HANDSHAKE_DONE) {
    kSessionStateLog.trace("SSL:HANDSHAKE_DONE:{}", state);
  } else {
    kSessionStateLog.warn("SSL:unknown event type {}:{}", event, state);
  }
}

}  // namespace kuvo_quic
