/*
 * Builds a QUIC client connection that checks the server's certificate against one PEM
 * certificate, and opens bidirectional streams on it. create() makes the GnuTLS credentials, then
 * the session, then the ngtcp2 connection, and passes all three to adopt() once the last exists.
 * Until then each early return frees the GnuTLS objects made so far. open_bidi() works on the
 * adopted connection.
 */
#include "tests/quic_peer/tests/test_client.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>

namespace quic_peer {

namespace {
constexpr std::size_t kClientIdLength = 18;
constexpr std::uint64_t kPeerUniStreams = 16;
}  // namespace

std::expected<std::unique_ptr<TestClient>, PeerError> TestClient::create(const std::string& trusted_pem,
                                                                         TestClientOptions options,
                                                                         EventSink events) {
  std::unique_ptr<TestClient> client(new TestClient(std::move(events), options.seed));
  auto fail = [](const std::string& text) { return std::unexpected(PeerError{PeerErrorKind::Tls, text}); };

  gnutls_certificate_credentials_t credentials = nullptr;
  if (gnutls_certificate_allocate_credentials(&credentials) != 0) return fail("credentials");
  gnutls_datum_t trusted{reinterpret_cast<unsigned char*>(const_cast<char*>(trusted_pem.data())),
                         static_cast<unsigned>(trusted_pem.size())};
  // GnuTLS returns the number of certificates it loaded, so a PEM text holding none or two is
  // refused here, just like one it cannot parse.
  if (gnutls_certificate_set_x509_trust_mem(credentials, &trusted, GNUTLS_X509_FMT_PEM) != 1) {
    gnutls_certificate_free_credentials(credentials);
    return fail("trust");
  }
  gnutls_session_t session = nullptr;
  // QUIC has no EndOfEarlyData message, so GnuTLS is told to leave it out of the handshake.
  if (gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) != 0) {
    gnutls_certificate_free_credentials(credentials);
    return fail("session");
  }
  if (ngtcp2_crypto_gnutls_configure_client_session(session) != 0 || !client->configure_tls(session) ||
      gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials) != 0 ||
      gnutls_server_name_set(session, GNUTLS_NAME_DNS, kTestServerName, std::strlen(kTestServerName)) != 0) {
    // The session goes before the credentials, because GnuTLS keeps only a pointer to credentials
    // set on a session.
    gnutls_deinit(session);
    gnutls_certificate_free_credentials(credentials);
    return fail("session set-up");
  }
  gnutls_session_set_verify_cert(session, kTestServerName, 0);

  // One draw of 36 bytes serves both IDs: the first 18 become the destination, the last 18 the
  // source.
  std::vector<std::uint8_t> ids(2 * kClientIdLength);
  client->fill_random(ids);
  ngtcp2_cid destination;
  ngtcp2_cid source;
  ngtcp2_cid_init(&destination, ids.data(), kClientIdLength);
  ngtcp2_cid_init(&source, ids.data() + kClientIdLength, kClientIdLength);

  ngtcp2_settings settings = client->base_settings(SimTime{});
  // The client lets the peer open uni streams (an HTTP/3 server's control streams) only.
  const ngtcp2_transport_params params = base_params(
      {options.stream_window, options.connection_window, 0, kPeerUniStreams, options.idle_timeout});

  ngtcp2_callbacks callbacks = common_callbacks();
  callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
  callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
  ngtcp2_conn* conn = nullptr;
  if (ngtcp2_conn_client_new(&conn, &destination, &source, &client->path(), NGTCP2_PROTO_VER_V1, &callbacks,
                             &settings, &params, nullptr, client.get()) != 0) {
    gnutls_deinit(session);
    gnutls_certificate_free_credentials(credentials);
    return std::unexpected(PeerError{PeerErrorKind::Quic, "client_new"});
  }
  client->adopt(conn, session, credentials);
  return client;
}

std::expected<std::int64_t, PeerError> TestClient::open_bidi() {
  std::int64_t id = -1;
  if (!conn() || closed()) return std::unexpected(PeerError{PeerErrorKind::Quic, "closed"});
  // When the peer's stream limit is used up, ngtcp2 refuses here and its error text goes to the
  // caller; the connection stays usable for a later try.
  if (const int rv = ngtcp2_conn_open_bidi_stream(conn(), &id, nullptr); rv != 0) {
    return std::unexpected(PeerError{PeerErrorKind::Quic, ngtcp2_strerror(rv)});
  }
  stream_state(id);
  return id;
}

}  // namespace quic_peer
