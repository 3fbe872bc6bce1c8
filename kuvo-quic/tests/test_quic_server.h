/*
 * Runs a TLS 1.3 handshake in memory, without packets or sockets, between a client Session and a
 * BoringSSL server. A TestServerContext holds the settings and callbacks, and each TestServer made
 * from it registers itself as its SSL's app data so that the static callbacks can find it. Server
 * output gathers in per-level buffers. Pump empties these into the client and passes the client's
 * drained bytes back, repeating until both sides fall quiet. Tests then read what the server saw
 * and what the pump recorded.
 */
#pragma once
// An in-process BoringSSL QUIC server for the provider's tests: its own QUIC callbacks
// collect what it writes per level, its certificates come from the fixtures' Python
// maker, and a pump carries CRYPTO bytes between it and a client Session by level.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kuvo-common/log_capture.h"
#include "kuvo-quic/client.h"
#include "kuvo-quic/level.h"
#include "kuvo-quic/transport_params.h"

namespace kuvo_quic_test {

using kuvo_quic::EncryptionLevel;

// Fresh test certificates (a CA, "good" for localhost and 127.0.0.1, "wrongname"), made
// once per process and removed at exit.
class TestCertificates {
 public:
  static const TestCertificates& get() {
    static TestCertificates certs;
    return certs;
  }
  std::string pem(const std::string& stem) const { return (dir_ / (stem + ".pem")).string(); }
  std::string key(const std::string& stem) const { return (dir_ / (stem + ".key")).string(); }
  // A store that trusts the test CA only.
  bssl::UniquePtr<X509_STORE> store() const {
    bssl::UniquePtr<X509_STORE> store(X509_STORE_new());
    X509_STORE_load_locations(store.get(), pem("ca").c_str(), nullptr);
    return store;
  }

 private:
  TestCertificates() {
    // mkdtemp rewrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/kuvo-quic-certs-XXXXXX";
    dir_ = mkdtemp(pattern);
    const std::string command =
        "/usr/bin/python3 -c \"import sys; sys.path.insert(0, 'tests/fixtures'); import tls_certs; "
        "tls_certs.make_set('" +
        dir_.string() + "')\"";
    // The command finds tests/fixtures relative to the working directory, so the tests must start
    // from the directory that holds it. ADD_FAILURE is used because a constructor cannot use the
    // ASSERT macros, which return; construction carries on after a failure.
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "certificate maker failed";
  }
  ~TestCertificates() { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// One server TLS context, shared by the connections that resume from each other's tickets.
class TestServerContext {
 public:
  // Session tickets are encrypted with keys held by the SSL_CTX, so a test of resumption must make
  // both servers from the same context. A certificate that fails to load marks the test failed but
  // still leaves a context behind.
  explicit TestServerContext(const std::string& cert = "good", bool early_data = true)
      : ctx_(SSL_CTX_new(TLS_method())) {
    const auto& certs = TestCertificates::get();
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx_.get(), TLS1_3_VERSION);
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_.get(), certs.pem(cert).c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_.get(), certs.key(cert).c_str(), SSL_FILETYPE_PEM), 1);
    SSL_CTX_set_early_data_enabled(ctx_.get(), early_data ? 1 : 0);
    SSL_CTX_set_alpn_select_cb(ctx_.get(), select_alpn, nullptr);
    SSL_CTX_set_select_certificate_cb(ctx_.get(), see_client_hello);
    SSL_CTX_set_quic_method(ctx_.get(), &kMethod);
  }
  SSL_CTX* get() const { return ctx_.get(); }

 private:
  static int select_alpn(SSL*, const std::uint8_t** out, std::uint8_t* out_length, const std::uint8_t* in,
                         unsigned in_length, void*) {
    // ALPN wire format: a length byte, then the name, so 2 covers 'h' and '3'. It is static
    // because the selected pointer may point into it after this function returns.
    static const std::uint8_t kH3[] = {2, 'h', '3'};
    std::uint8_t* selected = nullptr;
    if (SSL_select_next_proto(&selected, out_length, kH3, sizeof kH3, in, in_length) !=
        OPENSSL_NPN_NEGOTIATED) {
      return SSL_TLSEXT_ERR_NOACK;
    }
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }
  // Only declared here, like add_data and alert, because their bodies need the complete TestServer
  // type.
  static ssl_select_cert_result_t see_client_hello(const SSL_CLIENT_HELLO* hello);
  // The secrets are dropped: CRYPTO bytes travel unencrypted between the two sides, so no packet
  // keys are needed.
  static int set_secret(SSL*, ssl_encryption_level_t, const SSL_CIPHER*, const std::uint8_t*, std::size_t) {
    return 1;
  }
  static int add_data(SSL* ssl, ssl_encryption_level_t level, const std::uint8_t* data, std::size_t length);
  static int flush(SSL*) { return 1; }
  static int alert(SSL* ssl, ssl_encryption_level_t, std::uint8_t code);
  // set_secret fills both the read and the write slot. BoringSSL keeps the pointer to this table,
  // which therefore needs static storage.
  static constexpr SSL_QUIC_METHOD kMethod{set_secret, set_secret, add_data, flush, alert};

  bssl::UniquePtr<SSL_CTX> ctx_;
};

struct TestServerOptions {
  bool legacy_codepoint = false;
  // BoringSSL accepts 0-RTT on resumption only if this equals the context of the connection that
  // issued the ticket; giving a second server another string makes it refuse early data.
  std::string early_data_context = "kuvo-test-context";
};

class TestServer {
 public:
  TestServer(const TestServerContext& context, TestServerOptions options = {})
      : ssl_(SSL_new(context.get())) {
    // The callbacks cast this pointer back to a TestServer, so it must be set before the first
    // receive, and the object must not be moved afterwards.
    SSL_set_app_data(ssl_.get(), this);
    SSL_set_accept_state(ssl_.get());
    SSL_set_quic_use_legacy_codepoint(ssl_.get(), options.legacy_codepoint ? 1 : 0);
    kuvo_quic::TransportParameters params;
    params.initial_max_data = 1 << 20;
    params.initial_max_streams_bidi = 100;
    params.max_idle_timeout_ms = 30000;
    params.original_destination_connection_id =
        kuvo_quic::ConnectionId::from(std::vector<std::uint8_t>{1, 2, 3, 4});
    params.initial_source_connection_id =
        kuvo_quic::ConnectionId::from(std::vector<std::uint8_t>{5, 6, 7, 8});
    kuvo_quic::encode_transport_parameters(params, encoded_params);
    SSL_set_quic_transport_params(ssl_.get(), encoded_params.data(), encoded_params.size());
    SSL_set_quic_early_data_context(ssl_.get(),
                                    reinterpret_cast<const std::uint8_t*>(options.early_data_context.data()),
                                    options.early_data_context.size());
  }

  // The client's bytes of one level, then as far as the handshake goes.
  void receive(EncryptionLevel level, std::span<const std::uint8_t> bytes) {
    ASSERT_EQ(SSL_provide_quic_data(ssl_.get(), kuvo_quic::to_ssl(level), bytes.data(), bytes.size()), 1);
    // SSL_do_handshake can also return 1 while early data is still being accepted, before the
    // client's Finished. Post-handshake processing is valid only once the handshake is really
    // over, hence the two further checks.
    if (SSL_do_handshake(ssl_.get()) == 1 && !SSL_in_init(ssl_.get()) && !SSL_in_early_data(ssl_.get())) {
      SSL_process_quic_post_handshake(ssl_.get());
    }
  }
  std::vector<std::uint8_t> take(EncryptionLevel level) {
    // Leaves the level empty, so no byte is handed out twice.
    return std::exchange(out[kuvo_quic::index_of(level)], {});
  }
  SSL* ssl() const { return ssl_.get(); }

  std::array<std::vector<std::uint8_t>, 4> out;
  std::vector<std::uint8_t> encoded_params;
  std::optional<std::string> server_name;
  bool saw_v1_params = false;
  bool saw_legacy_params = false;
  std::optional<std::uint8_t> alert_sent;

 private:
  bssl::UniquePtr<SSL> ssl_;
};

inline ssl_select_cert_result_t TestServerContext::see_client_hello(const SSL_CLIENT_HELLO* hello) {
  auto* server = static_cast<TestServer*>(SSL_get_app_data(hello->ssl));
  const std::uint8_t* data = nullptr;
  std::size_t length = 0;
  // Only the presence of each extension is recorded; its contents are ignored.
  server->saw_v1_params = SSL_early_callback_ctx_extension_get(hello, 0x39, &data, &length) == 1;
  server->saw_legacy_params = SSL_early_callback_ctx_extension_get(hello, 0xffa5, &data, &length) == 1;
  if (const char* name = SSL_get_servername(hello->ssl, TLSEXT_NAMETYPE_host_name))
    server->server_name = name;
  return ssl_select_cert_success;
}

inline int TestServerContext::add_data(SSL* ssl, ssl_encryption_level_t level, const std::uint8_t* data,
                                       std::size_t length) {
  // Filled by BoringSSL's level number but emptied through index_of in take, so the two numberings
  // must agree.
  auto& out = static_cast<TestServer*>(SSL_get_app_data(ssl))->out[level];
  out.insert(out.end(), data, data + length);
  return 1;
}

inline int TestServerContext::alert(SSL* ssl, ssl_encryption_level_t, std::uint8_t code) {
  static_cast<TestServer*>(SSL_get_app_data(ssl))->alert_sent = code;
  return 1;
}

// The client's own transport parameters in these tests.
inline kuvo_quic::TransportParameters client_params() {
  kuvo_quic::TransportParameters p;
  p.initial_max_data = 16 << 20;
  p.initial_max_streams_bidi = 1024;
  p.initial_source_connection_id = kuvo_quic::ConnectionId::from(std::vector<std::uint8_t>{9, 9, 9, 9});
  return p;
}

// Whether a captured line of this level and target starts with `prefix`.
inline bool has_line(const kuvo_common::LogCapture& log, kuvo_common::LogLevel level, std::string_view target,
                     std::string_view prefix) {
  for (const auto& line : log.lines()) {
    if (line.level == level && line.target == target && line.message.starts_with(prefix)) return true;
  }
  return false;
}

// Carries CRYPTO bytes both ways, level by level, recording what the client's drains and
// feeds gave.
struct Pump {
  struct Drain {
    std::size_t bytes;
    std::optional<EncryptionLevel> keys;
  };
  Pump(kuvo_quic::Session& client_session, TestServer& test_server)
      : client(client_session), server(test_server) {}

  kuvo_quic::Session& client;
  TestServer& server;
  EncryptionLevel client_level = EncryptionLevel::Initial;
  std::vector<Drain> drains;
  int reported_true = 0;
  bool deliver_tickets = true;

  // The client's pending bytes to the server, until a drain gives no keys.
  std::expected<void, kuvo_quic::QuicTlsError> client_to_server() {
    for (;;) {
      std::vector<std::uint8_t> bytes;
      auto keys = client.drain_handshake(bytes);
      if (!keys) return std::unexpected(keys.error());
      if (!bytes.empty()) server.receive(client_level, bytes);
      // The bytes just sent belong to the level held before this drain, so client_level moves on
      // only after they are delivered. A drain that gives keys may be followed by bytes at the new
      // level, which is why the loop goes round again.
      const EncryptionLevel level_after = client.state().write_level;
      drains.push_back({bytes.size(), *keys ? std::optional(level_after) : std::nullopt});
      client_level = level_after;
      if (!*keys) return {};
    }
  }

  // The server's bytes to the client, lowest level first.
  std::expected<bool, kuvo_quic::QuicTlsError> server_to_client() {
    bool any = false;
    for (int i = 0; i < 4; ++i) {
      const auto level = static_cast<EncryptionLevel>(i);
      // Skipped before take, so held-back tickets stay in the server's buffer and do not count as
      // progress; setting deliver_tickets later still delivers them.
      if (level == EncryptionLevel::Application && !deliver_tickets) continue;
      auto bytes = server.take(level);
      if (bytes.empty()) continue;
      any = true;
      // feed_handshake is not told the level, so each level is fed in its own call and the
      // ascending order matters.
      auto r = client.feed_handshake(bytes);
      if (!r) return std::unexpected(r.error());
      reported_true += *r ? 1 : 0;
    }
    return any;
  }

  // Stops once the server had nothing to send and the client has finished its handshake. A round
  // that delivers something is followed by another, so the client's answer gets out. Using up all
  // eight rounds is not reported as an error, so a test that needs a completed handshake must
  // check for it.
  std::expected<void, kuvo_quic::QuicTlsError> run() {
    for (int round = 0; round < 8; ++round) {
      if (auto r = client_to_server(); !r) return r;
      auto any = server_to_client();
      if (!any) return std::unexpected(any.error());
      if (!*any && !client.handshake_in_progress()) return {};
    }
    return {};
  }
};

}  // namespace kuvo_quic_test
