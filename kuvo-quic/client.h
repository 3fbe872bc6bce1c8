#pragma once
// The client side of the QUIC TLS provider: the TLS context the hysteria2 outbound
// prepares, the shared client configuration, and the per-connection Session with the
// twelve operations the QUIC transport drives. Client only.
#include <openssl/ssl.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kuvo-quic/crypto_session.h"
#include "kuvo-quic/key.h"
#include "kuvo-quic/session_cache.h"
#include "kuvo-quic/session_state.h"
#include "kuvo-quic/tls_error.h"
#include "kuvo-quic/transport_params.h"
#include "kuvo-quic/version.h"

namespace kuvo_quic {

// The one protocol of HTTP/3: "h3".
std::vector<std::string> set_alpn_h3();
// The ALPN wire form: each name (1 to 255 bytes) behind its length byte.
std::vector<std::uint8_t> encode_alpn(const std::vector<std::string>& protocols);
// Installs the one-entry list; the library's refusal is a TLS library error.
std::expected<void, QuicTlsError> set_alpn_protocols(SSL_CTX* context, std::string_view protocol);
// Installs the provider's five QUIC callbacks.
std::expected<void, QuicTlsError> set_quic_method(SSL_CTX* context);

enum class ClientContextErrorKind : std::uint8_t { Alpn, Tls };
struct ClientContextError {
  ClientContextErrorKind kind;
  std::string text;
};

class QuicClientConfig;

// The TLS client context of a hysteria2 outbound, in the build's order: TLS 1.3 only,
// `roots` as certificate store (the context takes its own reference), early data, ALPN
// "h3", client session caching without the library's store and lookup, the new-session
// callback, the QUIC callbacks, the info callback, peer verification unless insecure;
// then a fresh session cache and "h3" once more. An ALPN refusal is told apart from any
// other TLS failure.
std::expected<std::shared_ptr<QuicClientConfig>, ClientContextError> make_client_config(X509_STORE* roots,
                                                                                        bool insecure);

class Session;

class QuicClientConfig {
 public:
  QuicClientConfig(bssl::UniquePtr<SSL_CTX> context, std::shared_ptr<QuicSessionCache> cache)
      : context_(std::move(context)), cache_(std::move(cache)) {}

  // A client Session for one connection; fails only with the connect error
  // "endpoint stopping".
  std::expected<std::unique_ptr<Session>, QuicTlsError> open_session(
      std::uint32_t version, std::string_view server_name, const TransportParameters& own_params) const;

  SSL_CTX* context() const { return context_.get(); }
  const std::shared_ptr<QuicSessionCache>& cache() const { return cache_; }

 private:
  bssl::UniquePtr<SSL_CTX> context_;
  std::shared_ptr<QuicSessionCache> cache_;
};

class Session final : public CryptoSession {
 public:
  Session(std::unique_ptr<SessionState> state, std::string server_name,
          std::shared_ptr<QuicSessionCache> cache)
      : state_(std::move(state)), destination_{std::move(server_name), std::move(cache)} {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // 1. The Initial keys from the client's first destination connection id.
  std::expected<LevelKeys, QuicTlsError> make_initial_keys(std::span<const std::uint8_t> destination_id,
                                                           Side side) const override;
  // 2. The negotiated protocol (and on a server the name asked for), or nothing.
  std::optional<HandshakeSummary> negotiated_info() const override;
  // 3. No peer identity is offered: nothing in the system asks for it.
  std::optional<std::vector<std::vector<std::uint8_t>>> peer_certificates() const override {
    return std::nullopt;
  }
  // 4. The 0-RTT keys of the sending direction, once TLS has delivered its secret.
  std::optional<DirectionKeys> zero_rtt_keys() const override;
  // 5. Whether the server accepted early data.
  bool zero_rtt_accepted() const override;
  // 6.
  bool handshake_in_progress() const override { return state_->handshaking; }
  // 7. Received CRYPTO bytes at the read level; true the first time the negotiated
  // protocol is known.
  std::expected<bool, QuicTlsError> feed_handshake(std::span<const std::uint8_t> bytes) override;
  // 8. The server's transport parameters (the remembered ones during early data).
  std::expected<std::optional<TransportParameters>, QuicTlsError> peer_params() const override;
  // 9. Appends the write level's pending bytes; keys when the write level advances (or a
  // level's keys become complete). Application keys are given once.
  std::expected<std::optional<LevelKeys>, QuicTlsError> drain_handshake(
      std::vector<std::uint8_t>& out) override;
  // 10. Packet keys of the next 1-RTT key phase.
  std::optional<PacketKeyPair> next_application_keys() override;
  // 11.
  bool check_retry_tag(std::span<const std::uint8_t> original_destination_id,
                       std::span<const std::uint8_t> header,
                       std::span<const std::uint8_t> payload) const override;
  // 12. The TLS keying-material exporter.
  bool export_secret(std::span<std::uint8_t> out, std::string_view label,
                     std::optional<std::span<const std::uint8_t>> context) const override;

  // For the new-session callback and the resumption step.
  static Session* of(const SSL* connection);
  const std::string& server_name() const { return destination_.server_name; }
  QuicSessionCache& cache() const { return *destination_.cache; }
  TicketDestination& ticket_destination() { return destination_; }
  void remember_params(std::optional<TransportParameters> params) { remembered_params_ = std::move(params); }
  SessionState& state() { return *state_; }

 private:
  std::optional<TransportParameters> remembered_params_;
  std::unique_ptr<SessionState> state_;
  TicketDestination destination_;
  bool protocol_known_ = false;
  bool summary_reported_ = false;
};

}  // namespace kuvo_quic
