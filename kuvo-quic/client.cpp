/*
 * Builds the client TLS context once, opens a Session from it for each connection, and lets the
 * transport pull keys and handshake bytes from that Session. open_session prepares the SSL, offers
 * a cached ticket and runs the first handshake step. From then on feed_handshake pushes received
 * bytes into TLS and drain_handshake takes out what is pending, one encryption level at a time;
 * both work on the SessionState the Session owns. The session cache is shared by the Sessions of
 * one config, so a ticket gained on one connection can serve a later one to the same name.
 */
#include "kuvo-quic/client.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "kuvo-common/crypto/library_error.h"
#include "kuvo-quic/alert.h"
#include "kuvo-quic/log_targets.h"
#include "kuvo-quic/retry.h"

namespace kuvo_quic {
namespace {

constexpr std::string_view kEndpointStopping = "endpoint stopping";
constexpr std::string_view kH3 = "h3";
// Client caching with the library's own store and lookup off: tickets go through
// on_new_session into our cache only.
constexpr long kSessionCacheMode =
    SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE | SSL_SESS_CACHE_NO_INTERNAL_LOOKUP;
// Starting capacity for the encoded parameters, not a limit: the vector grows past it when needed.
constexpr std::size_t kOwnParamsCapacity = 128;

// The failures of open_session collapse into this one error, so its caller cannot tell an unknown
// version from a failed TLS setup.
QuicTlsError stopping() { return QuicTlsError::connect(std::string(kEndpointStopping)); }

// Verification against an address for an IP text (and no server name indication), else
// against the name, which is also sent as server name indication.
bool set_peer_name(SSL* ssl, const std::string& server_name) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // Sixteen bytes hold either family: inet_pton fills the first 4 for IPv4 and all 16 for IPv6,
  // and returns 1 only when the whole text is a valid address.
  std::array<std::uint8_t, 16> address{};
  if (inet_pton(AF_INET, server_name.c_str(), address.data()) == 1) {
    return X509_VERIFY_PARAM_set1_ip(param, address.data(), 4) == 1;
  }
  if (inet_pton(AF_INET6, server_name.c_str(), address.data()) == 1) {
    return X509_VERIFY_PARAM_set1_ip(param, address.data(), 16) == 1;
  }
  X509_VERIFY_PARAM_set_hostflags(param, 0);
  // Both settings are needed: the first decides which certificate is accepted, the second tells
  // the server which one to present. IP texts have returned above because server name indication
  // carries host names only.
  return X509_VERIFY_PARAM_set1_host(param, server_name.data(), server_name.size()) == 1 &&
         SSL_set_tlsext_host_name(ssl, server_name.c_str()) == 1;
}

// The cached ticket and parameters for this name, offered to TLS; any failure leaves the
// connection to a full handshake.
std::optional<TransportParameters> offer_cached_session(const QuicClientConfig& config, SSL* ssl,
                                                        const std::string& server_name) {
  auto entry = config.cache()->lookup(server_name);
  if (!entry) {
    kClientLog.trace("no cached session found for server: {}. Will continue with 1-RTT.", server_name);
    return std::nullopt;
  }
  auto fail = [&](std::string_view text) {
    kClientLog.warn("failed decoding session entry for server {}: {}", server_name, text);
    return std::nullopt;
  };
  auto view = decode_cached_session(*entry);
  if (!view) return fail("entry too short for its lengths");
  bssl::UniquePtr<SSL_SESSION> session(
      SSL_SESSION_from_bytes(view->session.data(), view->session.size(), config.context()));
  if (!session) return fail(kuvo_common::library_error());
  // Decoded before the session is set, so an entry with a valid ticket but unreadable parameters
  // is not offered at all; 0-RTT data would have no known limits to keep to.
  auto params = decode_server_transport_parameters(view->params);
  if (!params)
    return fail(fmt::format("failed parsing cached transport parameters: {}", error_name(params.error())));
  // TLS takes its own reference, so the local pointer may release its one on return.
  if (SSL_set_session(ssl, session.get()) == 1) {
    kClientLog.trace("attempting resumption (0-RTT) for server: {}.", server_name);
  } else {
    kClientLog.warn("failed setting cached session for server {}: {}", server_name,
                    kuvo_common::library_error());
  }
  // Returned even when setting the session failed: peer_params gives these out only during early
  // data, which cannot start without a session.
  return *params;
}

}  // namespace

std::vector<std::string> set_alpn_h3() { return {std::string(kH3)}; }

// A list holding just "h3" becomes the bytes 02 68 33: the length 2, then the two letters. An
// empty list gives an empty vector.
std::vector<std::uint8_t> encode_alpn(const std::vector<std::string>& protocols) {
  std::vector<std::uint8_t> out;
  for (const std::string& name : protocols) {
    // A name outside 1..255 bytes goes out as an empty entry, which the library refuses.
    const bool fits = !name.empty() && name.size() <= 255;
    out.push_back(fits ? static_cast<std::uint8_t>(name.size()) : 0);
    if (fits) out.insert(out.end(), name.begin(), name.end());
  }
  return out;
}

std::expected<void, QuicTlsError> set_alpn_protocols(SSL_CTX* context, std::string_view protocol) {
  const auto wire = encode_alpn({std::string(protocol)});
  // This call returns 0 on success, the reverse of the setters here that return 1, so the test
  // must stay "!= 0".
  if (SSL_CTX_set_alpn_protos(context, wire.data(), wire.size()) != 0) {
    return std::unexpected(QuicTlsError::library());
  }
  return {};
}

std::expected<void, QuicTlsError> set_quic_method(SSL_CTX* context) {
  if (SSL_CTX_set_quic_method(context, quic_method()) != 1) return std::unexpected(QuicTlsError::library());
  return {};
}

std::expected<std::shared_ptr<QuicClientConfig>, ClientContextError> make_client_config(X509_STORE* roots,
                                                                                        bool insecure) {
  auto tls = [] {
    return std::unexpected(ClientContextError{ClientContextErrorKind::Tls, kuvo_common::library_error()});
  };
  bssl::UniquePtr<SSL_CTX> context(SSL_CTX_new(TLS_method()));
  if (!context) return tls();
  // Minimum and maximum are pinned to the same value because QUIC is defined on TLS 1.3 and cannot
  // run over an older handshake.
  if (SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context.get(), TLS1_3_VERSION) != 1) {
    return tls();
  }
  // SSL_CTX_set_cert_store takes over one reference. The extra one leaves the caller's own
  // reference valid after the context is freed.
  X509_STORE_up_ref(roots);
  SSL_CTX_set_cert_store(context.get(), roots);
  // Lets a resumed session carry 0-RTT data; without it a cached ticket would only shorten the
  // handshake.
  SSL_CTX_set_early_data_enabled(context.get(), 1);
  const auto alpn = encode_alpn(set_alpn_h3());
  if (SSL_CTX_set_alpn_protos(context.get(), alpn.data(), alpn.size()) != 0) {
    return std::unexpected(ClientContextError{ClientContextErrorKind::Alpn, kuvo_common::library_error()});
  }
  SSL_CTX_set_session_cache_mode(context.get(), kSessionCacheMode);
  SSL_CTX_sess_set_new_cb(context.get(), on_new_session);
  if (auto r = set_quic_method(context.get()); !r) {
    return std::unexpected(ClientContextError{ClientContextErrorKind::Tls, r.error().text()});
  }
  SSL_CTX_set_info_callback(context.get(), log_tls_event);
  // On a client, SSL_VERIFY_NONE lets the handshake go on whatever the certificate check finds,
  // while SSL_VERIFY_PEER ends it on a failed check. The second flag has meaning on servers only.
  SSL_CTX_set_verify(context.get(),
                     insecure ? SSL_VERIFY_NONE : SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  auto cache = new_session_cache();
  if (auto r = set_alpn_protocols(context.get(), kH3); !r) {
    return std::unexpected(ClientContextError{ClientContextErrorKind::Alpn, r.error().text()});
  }
  return std::make_shared<QuicClientConfig>(std::move(context), std::move(cache));
}

// Order matters: peer name, transport parameters and cached session must all be in place before
// advance_handshake, since the ClientHello is built from them there.
std::expected<std::unique_ptr<Session>, QuicTlsError> QuicClientConfig::open_session(
    std::uint32_t version, std::string_view server_name, const TransportParameters& own_params) const {
  const auto info = version_info(version);
  if (!info) return std::unexpected(stopping());
  bssl::UniquePtr<SSL> ssl(SSL_new(context_.get()));
  if (!ssl) return std::unexpected(stopping());
  // The codepoint is the extension number under which the transport parameters travel. Both ends
  // must use the same one, so it follows the QUIC version.
  SSL_set_quic_use_legacy_codepoint(ssl.get(), info->legacy_codepoint ? 1 : 0);
  SSL_set_connect_state(ssl.get());
  std::string name(server_name);
  if (!set_peer_name(ssl.get(), name)) {
    kuvo_common::library_error();
    return std::unexpected(stopping());
  }
  std::vector<std::uint8_t> params;
  params.reserve(kOwnParamsCapacity);
  encode_transport_parameters(own_params, params);
  if (SSL_set_quic_transport_params(ssl.get(), params.data(), params.size()) != 1) {
    kuvo_common::library_error();
    return std::unexpected(stopping());
  }
  auto remembered = offer_cached_session(*this, ssl.get(), name);

  auto state = std::make_unique<SessionState>(std::move(ssl), info->index);
  state->attach();
  // Read from state because ssl was moved into it above, and kept because state itself is moved
  // away on the next line.
  SSL* connection = state->ssl.get();
  auto session = std::make_unique<Session>(std::move(state), std::move(name), cache_);
  session->remember_params(std::move(remembered));
  // Callbacks during the handshake may look up the Session through the SSL, so this link must
  // exist before the first step. The pointer is not owned, and the Session's heap address stays
  // the same when the unique_ptr passes to the caller.
  SSL_set_ex_data(connection, session_slot(), session.get());
  set_ticket_destination(connection, &session->ticket_destination());
  if (auto r = session->state().advance_handshake(); !r) {
    // The library's error queue belongs to the thread, not the connection; a leftover entry could
    // make a later SSL_get_error on another connection misreport its result.
    ERR_clear_error();
    return std::unexpected(stopping());
  }
  return session;
}

// Null for an SSL whose slot open_session has not filled yet.
Session* Session::of(const SSL* connection) {
  return static_cast<Session*>(SSL_get_ex_data(connection, session_slot()));
}

std::expected<LevelKeys, QuicTlsError> Session::make_initial_keys(
    std::span<const std::uint8_t> destination_id, Side side) const {
  return initial_keys(destination_id, side, state_->version_index);
}

std::optional<HandshakeSummary> Session::negotiated_info() const {
  HandshakeSummary summary;
  const std::uint8_t* protocol = nullptr;
  unsigned length = 0;
  // The protocol pointer refers to memory of the SSL, and length stays 0 until ALPN is settled, so
  // the bytes are copied into the summary.
  SSL_get0_alpn_selected(state_->ssl.get(), &protocol, &length);
  if (length > 0) summary.protocol.emplace(protocol, protocol + length);
  if (state_->server_side) {
    if (const char* name = SSL_get_servername(state_->ssl.get(), TLSEXT_NAMETYPE_host_name)) {
      summary.server_name = name;
    }
  }
  if (!summary.protocol && !summary.server_name) return std::nullopt;
  return summary;
}

std::optional<DirectionKeys> Session::zero_rtt_keys() const {
  const LevelRecord& early = state_->levels[index_of(EncryptionLevel::EarlyData)];
  // 0-RTT data flows from client to server only, so a client seals with the write secret and a
  // server opens with the read secret.
  const auto& secret = state_->server_side ? early.read_secret : early.write_secret;
  if (early.suite == nullptr || !secret) return std::nullopt;
  auto keys = direction_keys(*early.suite, secret->view());
  if (!keys) return std::nullopt;
  return std::move(*keys);
}

bool Session::zero_rtt_accepted() const { return SSL_early_data_accepted(state_->ssl.get()) == 1; }

std::expected<bool, QuicTlsError> Session::feed_handshake(std::span<const std::uint8_t> bytes) {
  SSL* ssl = state_->ssl.get();
  const int code =
      SSL_get_error(ssl, SSL_provide_quic_data(ssl, to_ssl(state_->read_level), bytes.data(), bytes.size()));
  // An alert is looked at first because it names the cause, while the code from SSL_get_error
  // tells only the general kind of failure.
  if (auto alert = state_->alert_result()) return std::unexpected(*alert);
  if (auto r = state_->classify(code); !r) return std::unexpected(r.error());
  // Providing data only queues the bytes; this step makes TLS process them.
  if (auto r = state_->advance_handshake(); !r) return std::unexpected(r.error());
  if (state_->early_data_rejected) {
    const char* reason = SSL_early_data_reason_string(SSL_get_early_data_reason(ssl));
    kClientLog.trace("0-RTT handshake attempted but was rejected by the server: {}",
                     reason != nullptr ? reason : "unknown");
    // After a rejection the remembered limits no longer apply. Forgetting the cache entry keeps
    // the next connection from offering the same ticket, and the handshake then goes on as 1-RTT.
    remembered_params_.reset();
    destination_.cache->forget(destination_.server_name);
    if (auto r = state_->advance_handshake(); !r)
      kClientLog.warn("failed advancing 1-RTT handshake: {}", r.error().text());
  }
  // If ALPN is settled during the third call, the first two return false, the third true and later
  // ones false again.
  if (summary_reported_) return false;
  const std::uint8_t* protocol = nullptr;
  unsigned length = 0;
  SSL_get0_alpn_selected(ssl, &protocol, &length);
  if (length > 0) {
    protocol_known_ = true;
  } else if (!protocol_known_) {
    return false;
  }
  summary_reported_ = true;
  return true;
}

std::expected<std::optional<TransportParameters>, QuicTlsError> Session::peer_params() const {
  const std::uint8_t* raw = nullptr;
  std::size_t length = 0;
  SSL_get_peer_quic_transport_params(state_->ssl.get(), &raw, &length);
  // Parameters received from the server win over remembered ones. Before they arrive, a connection
  // outside early data gets an empty optional, which is not an error.
  if (raw != nullptr && length > 0) {
    auto params = decode_server_transport_parameters({raw, length});
    if (!params) {
      return std::unexpected(QuicTlsError::transport(
          kHandshakeFailure, fmt::format("failed parsing transport params: {}", error_name(params.error()))));
    }
    return std::optional<TransportParameters>(*params);
  }
  if (SSL_in_early_data(state_->ssl.get())) return remembered_params_;
  return std::optional<TransportParameters>();
}

std::expected<std::optional<LevelKeys>, QuicTlsError> Session::drain_handshake(
    std::vector<std::uint8_t>& out) {
  SessionState& s = *state_;
  // The pending bytes belong to the level in force before this call, so they are taken out before
  // the level may move. They go out under the old keys, not the ones returned here.
  EncryptionLevel level = s.write_level;
  std::vector<std::uint8_t>& pending = s.levels[index_of(level)].outgoing;
  out.insert(out.end(), pending.begin(), pending.end());
  pending.clear();

  const EncryptionLevel tls_level = to_level(SSL_quic_write_level(s.ssl.get()));
  // The level moves at most one step a call. If TLS has reached Application while write_level is
  // Initial, this call yields Handshake and the next one Application, so catching up takes
  // repeated calls. At Application, next equals level and nothing moves. The comparison below
  // needs EncryptionLevel to be declared in handshake order.
  const EncryptionLevel next = level == EncryptionLevel::Initial || level == EncryptionLevel::EarlyData
                                   ? EncryptionLevel::Handshake
                                   : EncryptionLevel::Application;
  if (next != level && next <= tls_level) {
    s.write_level = level = next;
  } else if (!s.new_read_secret) {
    return std::nullopt;
  }
  // Also reached with an unchanged level when only a read secret is new. Clearing the flag keeps
  // the same keys from being returned twice.
  s.new_read_secret = false;
  if (s.next_application_secrets.started()) return std::nullopt;
  auto pair = s.secret_pair(level);
  if (!pair) return std::unexpected(pair.error());
  if (level == EncryptionLevel::Application) {
    // next_application_keys draws on what is started here, so the later key phases follow from the
    // same pair as the first.
    if (auto r = s.next_application_secrets.start(*pair); !r) return std::unexpected(r.error());
  }
  auto keys = level_keys(*pair);
  if (!keys) return std::unexpected(keys.error());
  return std::optional<LevelKeys>(std::move(*keys));
}

// Both layers of the result are folded into an empty optional, so the caller learns no cause.
std::optional<PacketKeyPair> Session::next_application_keys() {
  auto keys = state_->next_application_secrets.next_keys();
  if (!keys || !*keys) return std::nullopt;
  return std::move(**keys);
}

bool Session::check_retry_tag(std::span<const std::uint8_t> original_destination_id,
                              std::span<const std::uint8_t> header,
                              std::span<const std::uint8_t> payload) const {
  return kuvo_quic::check_retry_tag(original_destination_id, header, payload, state_->version_index);
}

bool Session::export_secret(std::span<std::uint8_t> out, std::string_view label,
                            std::optional<std::span<const std::uint8_t>> context) const {
  // The last argument tells an absent context from an empty one, though TLS 1.3 derives the same
  // output for both.
  const bool ok = SSL_export_keying_material(state_->ssl.get(), out.data(), out.size(), label.data(),
                                             label.size(), context ? context->data() : nullptr,
                                             context ? context->size() : 0, context ? 1 : 0) == 1;
  if (!ok) kuvo_common::library_error();
  return ok;
}

}  // namespace kuvo_quic
