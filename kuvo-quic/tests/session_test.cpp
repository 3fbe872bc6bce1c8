// The client Session against an in-process BoringSSL QUIC server: CRYPTO bytes by level,
// keys handed out once per level, ALPN, name checks, alerts and the error texts.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <unistd.h>

#include <sys/wait.h>
#include <algorithm>
#include <string>

#include "kuvo-common/log_capture.h"
#include "kuvo-quic/alert.h"
#include "kuvo-quic/client.h"
#include "kuvo-quic/session_state.h"
#include "kuvo-quic/tests/test_hex.h"
#include "kuvo-quic/tests/test_quic_server.h"

namespace kuvo_quic {
namespace {

using kuvo_common::LogCapture;
using kuvo_common::LogLevel;
using kuvo_quic_test::client_params;
using kuvo_quic_test::from_hex;
using kuvo_quic_test::has_line;
using kuvo_quic_test::Pump;
using kuvo_quic_test::TestCertificates;
using kuvo_quic_test::TestServer;
using kuvo_quic_test::TestServerContext;
using kuvo_quic_test::TestServerOptions;

// Drives client Sessions through whole handshakes with a server in the same process, a Pump
// passing the bytes between them, and then checks what both sides saw. client_config gives each
// caller a new config with certificate checks on, so no ticket is carried between tests; it
// returns null if the config cannot be made. Other tests skip the handshake and call the level
// buffers, the error classification, the event log and the ALPN helpers directly. The last one
// runs this test binary again as a child process to get different CPU flags.
std::shared_ptr<QuicClientConfig> client_config() {
  auto store = TestCertificates::get().store();
  auto config = make_client_config(store.get(), false);
  EXPECT_TRUE(config);
  return config ? *config : nullptr;
}

TEST(QuicSession, FullHandshakeCarriesBytesByLevel) {
  LogCapture log;
  TestServerContext server_context;
  TestServer server(server_context);
  auto config = client_config();
  auto session = config->open_session(kQuicV1, "localhost", client_params());
  ASSERT_TRUE(session);
  Pump pump{**session, server};
  ASSERT_TRUE(pump.run()) << pump.run().error().text();

  EXPECT_FALSE((*session)->handshake_in_progress());
  EXPECT_EQ(pump.reported_true, 1);
  // The config is new, so there was no ticket to offer and no early data.
  EXPECT_FALSE((*session)->zero_rtt_keys());
  EXPECT_FALSE((*session)->zero_rtt_accepted());
  auto info = (*session)->negotiated_info();
  ASSERT_TRUE(info && info->protocol);
  EXPECT_EQ(std::string(info->protocol->begin(), info->protocol->end()), "h3");

  // ClientHello at Initial, no keys; Handshake keys with nothing sent at Initial (the
  // Finished waits at Handshake); the Finished and Application keys; then nothing.
  std::vector<std::optional<EncryptionLevel>> keys;
  // Drains without keys are left out, so the comparison shows both the order and that each level's
  // keys come only once.
  for (const auto& d : pump.drains) {
    if (d.keys) keys.push_back(d.keys);
  }
  EXPECT_EQ(keys, (std::vector<std::optional<EncryptionLevel>>{EncryptionLevel::Handshake,
                                                               EncryptionLevel::Application}));
  auto handshake_drain = std::find_if(pump.drains.begin(), pump.drains.end(),
                                      [](const auto& d) { return d.keys == EncryptionLevel::Handshake; });
  ASSERT_NE(handshake_drain, pump.drains.end());
  EXPECT_EQ(handshake_drain->bytes, 0u);
  // Keys returned by a drain apply to the bytes of later drains. The Finished comes out together
  // with the Application keys but still belongs to the Handshake level, so a caller must send it
  // there before switching.
  EXPECT_GT((handshake_drain + 1)->bytes, 0u);
  EXPECT_EQ((handshake_drain + 1)->keys, EncryptionLevel::Application);
  // Nothing after, even when a new read secret is reported.
  for (bool new_read_secret : {false, true}) {
    (*session)->state().new_read_secret = new_read_secret;
    std::vector<std::uint8_t> after;
    auto none = (*session)->drain_handshake(after);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_TRUE(after.empty());
  }

  EXPECT_EQ(server.server_name, "localhost");
  EXPECT_TRUE(server.saw_v1_params);
  EXPECT_FALSE(server.saw_legacy_params);
  auto params = (*session)->peer_params();
  ASSERT_TRUE(params && *params);
  EXPECT_EQ((*params)->initial_max_streams_bidi, 100u);

  std::array<std::uint8_t, 32> client_secret{}, server_secret{};
  // Equal exports show that both ends hold the same secrets. The nullopt context matches the
  // server call's final 0 (no context), and 13 is the label's length without its terminator.
  ASSERT_TRUE((*session)->export_secret(client_secret, "EXPORTER-test", std::nullopt));
  ASSERT_EQ(SSL_export_keying_material(server.ssl(), server_secret.data(), server_secret.size(),
                                       "EXPORTER-test", 13, nullptr, 0, 0),
            1);
  EXPECT_EQ(client_secret, server_secret);
  EXPECT_TRUE((*session)->next_application_keys());
  EXPECT_TRUE(has_line(log, LogLevel::Trace, "kuvo_quic::session_state", "SSL:HANDSHAKE_START:"));
  EXPECT_TRUE(has_line(log, LogLevel::Trace, "kuvo_quic::session_state", "SSL:HANDSHAKE_DONE:"));
  EXPECT_TRUE(has_line(log, LogLevel::Trace, "kuvo_quic::session_state", "SSL:WANT_READ"));
}

TEST(QuicSession, VersionsPickTheParametersCodePoint) {
  struct Row {
    std::uint32_t version;
    bool legacy;
  };
  // The low byte is the draft number: 0x1d is 29 and 0x21 is 33. Draft 33 is the mixed case, with
  // the legacy parameters code point but the salt and Retry key of version 1, so the two choices
  // must not be tied together.
  for (const Row row : {Row{0xff00001d, true}, Row{0xff000021, true}, Row{kQuicV1, false}}) {
    SCOPED_TRACE(row.version);
    TestServerContext server_context;
    TestServer server(server_context, TestServerOptions{.legacy_codepoint = row.legacy});
    auto session = client_config()->open_session(row.version, "localhost", client_params());
    ASSERT_TRUE(session);
    Pump pump{**session, server};
    ASSERT_TRUE(pump.run());
    EXPECT_FALSE((*session)->handshake_in_progress());
    EXPECT_EQ(server.saw_legacy_params, row.legacy);
    EXPECT_EQ(server.saw_v1_params, !row.legacy);

    // The version picks the Initial salt and the Retry key: draft 29's up to draft 32.
    const int index = version_info(row.version)->index;
    const std::vector<std::uint8_t> dcid{0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
    auto keys = (*session)->make_initial_keys(dcid, Side::Client);
    auto expected = initial_keys(dcid, Side::Client, index);
    auto v1 = initial_keys(dcid, Side::Client, kVersionIndexV1);
    ASSERT_TRUE(keys && expected && v1);
    // The nonce is the IV XORed with the packet number, so nonce(0) is the IV itself and shows
    // which salt was used.
    EXPECT_EQ(keys->local_packet.nonce(0), expected->local_packet.nonce(0));
    EXPECT_EQ(keys->local_packet.nonce(0) == v1->local_packet.nonce(0), index > 3);
    // A version 1 Retry packet, split after 15 bytes into the header and the payload that ends in
    // the 16-byte tag. It verifies only where the version uses version 1's Retry key.
    const auto retry = from_hex("ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba");
    EXPECT_EQ((*session)->check_retry_tag(dcid, std::span(retry).first(15), std::span(retry).subspan(15)),
              index > 3);
  }
  // Draft 28, one below the oldest row above, is refused at open instead of falling back to
  // another version.
  auto other = client_config()->open_session(0xff00001c, "localhost", client_params());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "endpoint stopping");
}

TEST(QuicSession, AddressNameSendsNoIndicationAndIsVerifiedAsAddress) {
  struct Row {
    const char* name;
    bool verifies;
  };
  // The second address fails against the same certificate, which shows that the address itself is
  // compared and not just the chain.
  for (const Row row : {Row{"127.0.0.1", true}, Row{"127.0.0.2", false}}) {
    SCOPED_TRACE(row.name);
    TestServerContext server_context;
    TestServer server(server_context);
    auto session = client_config()->open_session(kQuicV1, row.name, client_params());
    ASSERT_TRUE(session);
    Pump pump{**session, server};
    EXPECT_EQ(pump.run().has_value(), row.verifies);
    EXPECT_FALSE(server.server_name);
  }
}

TEST(QuicSession, CertificateForAnotherNameGivesTheAlertEveryTime) {
  LogCapture log;
  TestServerContext server_context("wrongname");
  TestServer server(server_context);
  auto session = client_config()->open_session(kQuicV1, "localhost", client_params());
  ASSERT_TRUE(session);
  Pump pump{**session, server};
  auto result = pump.run();
  ASSERT_FALSE(result);
  const QuicTlsError error = result.error();
  EXPECT_EQ(error.kind, QuicTlsErrorKind::Transport);
  // QUIC carries a TLS alert as 0x100 plus the alert number. bad_certificate is 42, so the code
  // here is 0x12a, or 298.
  ASSERT_GT(error.code, 0x100u);
  ASSERT_LT(error.code, 0x200u);
  EXPECT_EQ(error.message, SSL_alert_desc_string_long(static_cast<int>(error.code - 0x100)));
  EXPECT_EQ(error.code, 0x100u + SSL_AD_BAD_CERTIFICATE) << error.text();
  // These bytes are no TLS message, yet the answer must stay the first error: a failed session
  // keeps its alert however often it is fed.
  const std::vector<std::uint8_t> more{1, 2, 3};
  for (int i = 0; i < 2; ++i) {
    auto again = (*session)->feed_handshake(more);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), error);
  }
  EXPECT_TRUE(has_line(log, LogLevel::Error, "kuvo_quic::session_state", "SSL:ALERT:WRITE:"));
  // The library's error queue is per thread. An entry left here could be taken for the cause of a
  // later, unrelated failure.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(QuicSession, FlightOverTheLevelCapacityFailsTheHandshake) {
  // An ALPN list that keeps the ClientHello within the Initial level's flight, and one
  // that outgrows it (16 KiB).
  struct Row {
    std::size_t names;
    bool opens;
  };
  // Each name takes 201 bytes on the wire with its length byte: 60 make 12060, below 16384, and
  // 200 make 40200, above it.
  for (const Row row : {Row{60, true}, Row{200, false}}) {
    SCOPED_TRACE(row.names);
    auto config = client_config();
    const auto wire = encode_alpn(std::vector<std::string>(row.names, std::string(200, 'x')));
    // This call returns 0 on success, unlike most of the library's functions.
    ASSERT_EQ(SSL_CTX_set_alpn_protos(config->context(), wire.data(), wire.size()), 0);
    auto session = config->open_session(kQuicV1, "localhost", client_params());
    // The ClientHello is produced while the session opens, so the overflow shows up here and not
    // in a later drain.
    EXPECT_EQ(session.has_value(), row.opens);
    if (!session) {
      EXPECT_EQ(session.error().text(), "endpoint stopping");
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST(QuicSessionState, LevelBuffersKeepTheirOrderAndCapacity) {
  auto config = client_config();
  SessionState state(bssl::UniquePtr<SSL>(SSL_new(config->context())), kVersionIndexV1);
  const std::vector<std::uint8_t> bytes(100, 1);
  ASSERT_TRUE(state.queue_handshake_data(EncryptionLevel::Handshake, bytes));
  // Set by hand, as no handshake runs here. From now on data for an earlier level is refused,
  // since the level may only move forward.
  state.write_level = EncryptionLevel::Handshake;
  auto refused = state.queue_handshake_data(EncryptionLevel::Initial, bytes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "add_handshake_data for previous write level Initial");
  auto& handshake = state.levels[index_of(EncryptionLevel::Handshake)].outgoing;
  const std::size_t capacity = handshake.capacity();
  // Fills the buffer exactly, with the 100 bytes already queued counted in. This must pass, and
  // one more byte must not.
  const std::vector<std::uint8_t> rest(capacity - handshake.size(), 2);
  ASSERT_TRUE(state.queue_handshake_data(EncryptionLevel::Handshake, rest));
  auto over = state.queue_handshake_data(EncryptionLevel::Handshake, std::vector<std::uint8_t>(1, 3));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "add_handshake_data exceeded buffer capacity for level Handshake");
  // The refused byte must not have made the buffer grow.
  EXPECT_EQ(handshake.capacity(), capacity);
  // No secret was ever installed, so asking for the pair gives an error naming the level.
  auto missing = state.secret_pair(EncryptionLevel::Handshake);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "failed building secrets for level Handshake");
}

TEST(QuicTlsErrors, ClassificationTexts) {
  auto zero_return = classify_ssl_error(SSL_ERROR_ZERO_RETURN);
  ASSERT_FALSE(zero_return);
  // 0x128 is 0x100 plus 40, the handshake_failure alert, used where the library gave no alert of
  // its own. In decimal it is the 296 that starts the text.
  EXPECT_EQ(zero_return.error().code, 0x128u);
  EXPECT_EQ(zero_return.error().message, "SSL_ERROR[6]: ZERO_RETURN");
  EXPECT_EQ(zero_return.error().text(), "296: SSL_ERROR[6]: ZERO_RETURN");

  // A queued library error: a certificate file that does not exist.
  bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  // A call that really fails is the simple way to put an entry in the error queue.
  // classify_ssl_error must put it in the message and leave the queue empty.
  ASSERT_NE(SSL_CTX_use_certificate_chain_file(ctx.get(), "/nonexistent/kuvo.pem"), 1);
  auto library = classify_ssl_error(SSL_ERROR_SSL);
  ASSERT_FALSE(library);
  EXPECT_EQ(library.error().code, 0x128u);
  EXPECT_TRUE(library.error().message.starts_with("SSL_ERROR[1]: SSL: error:")) << library.error().message;
  EXPECT_EQ(ERR_peek_error(), 0u);

  struct Row {
    int code;
    bool proceeds;
  };
  // Codes such as 2 (want read) and 3 (want write) only mean that the handshake waits, so they
  // come back as a class and not as an error.
  for (const Row row : {Row{0, true}, Row{2, true}, Row{3, true}, Row{4, true}, Row{5, false}, Row{7, false},
                        Row{10, false}, Row{11, true}, Row{14, true}, Row{16, true}, Row{17, false}}) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(classify_ssl_error(row.code).has_value(), row.proceeds);
  }
  // Rejected early data has its own class because the handshake can go on after it, without the
  // early data.
  EXPECT_EQ(*classify_ssl_error(SSL_ERROR_EARLY_DATA_REJECTED), SslErrorClass::EarlyDataRejected);
  EXPECT_EQ(alert_error(SSL_AD_HANDSHAKE_FAILURE).text(), "296: handshake failure");
}

TEST(QuicTlsEvents, LinesByEventBits) {
  LogCapture log;
  auto config = client_config();
  bssl::UniquePtr<SSL> ssl(SSL_new(config->context()));
  struct Row {
    int event, value;
    LogLevel level;
    std::string_view prefix;
  };
  // The first row sets two bits to fix the order of the checks: the loop bit wins over the alert
  // bit. An alert without the read bit counts as written, and an exit is judged by its value, 1
  // for success. An unknown event is logged as a warning rather than dropped.
  const Row rows[] = {
      {SSL_CB_LOOP | SSL_CB_ALERT, 0, LogLevel::Trace, "SSL:ACCEPT_LOOP:"},
      {SSL_CB_ALERT | SSL_CB_READ, 0, LogLevel::Error, "SSL:ALERT:READ:"},
      {SSL_CB_ALERT, 0, LogLevel::Error, "SSL:ALERT:WRITE:"},
      {SSL_CB_EXIT, 1, LogLevel::Trace, "SSL:ACCEPT_EXIT_OK:"},
      {SSL_CB_EXIT, 0, LogLevel::Trace, "SSL:ACCEPT_EXIT_FAIL:"},
      {SSL_CB_HANDSHAKE_START, 0, LogLevel::Trace, "SSL:HANDSHAKE_START:"},
      {SSL_CB_HANDSHAKE_DONE, 0, LogLevel::Trace, "SSL:HANDSHAKE_DONE:"},
      {0x1000, 0, LogLevel::Warn, "SSL:unknown event type 4096:"},
  };
  for (const Row& row : rows) log_tls_event(ssl.get(), row.event, row.value);
  const auto lines = log.lines();
  // One line per event and none from the setup. It has to be an ASSERT, because the loop below
  // uses the line index on rows.
  ASSERT_EQ(lines.size(), std::size(rows));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(rows[i].prefix);
    EXPECT_EQ(lines[i].level, rows[i].level);
    EXPECT_EQ(lines[i].target, "kuvo_quic::session_state");
    EXPECT_TRUE(lines[i].message.starts_with(rows[i].prefix)) << lines[i].message;
    // Something must follow the prefix, so a line with the bare event name is not enough.
    EXPECT_GT(lines[i].message.size(), rows[i].prefix.size());
  }
}

TEST(QuicClientContext, AlpnRefusalIsToldApart) {
  EXPECT_EQ(set_alpn_h3(), std::vector<std::string>{"h3"});
  // Each name is preceded by its length in one byte: 2 for "h3", 10 for "hq-interop".
  EXPECT_EQ(encode_alpn({"h3", "hq-interop"}),
            (std::vector<std::uint8_t>{2, 'h', '3', 10, 'h', 'q', '-', 'i', 'n', 't', 'e', 'r', 'o', 'p'}));
  auto config = client_config();
  ASSERT_TRUE(config);
  EXPECT_TRUE(set_alpn_protocols(config->context(), "h3"));
  auto refused = set_alpn_protocols(config->context(), "");
  ASSERT_FALSE(refused);
  // A refused list is a Library error, unlike the Transport kind that a failed handshake reports
  // with an alert code.
  EXPECT_EQ(refused.error().kind, QuicTlsErrorKind::Library);
  EXPECT_EQ(SSL_CTX_get_verify_mode(config->context()), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
  auto store = TestCertificates::get().store();
  auto insecure = make_client_config(store.get(), true);
  ASSERT_TRUE(insecure);
  EXPECT_EQ(SSL_CTX_get_verify_mode((*insecure)->context()), SSL_VERIFY_NONE);
  // Client mode (0x001) with internal lookup (0x100) and internal store (0x200) both off, so the
  // library keeps no sessions of its own beside the config's cache.
  EXPECT_EQ(SSL_CTX_get_session_cache_mode((*insecure)->context()), 0x301);
}

// The suite the server picks, run in a child whose CPU flags say what the parent asks.
TEST(QuicSessionSuites, ServerPicksTheSuiteItAllows) {
  // Set only in the child, where it names the expected suite. The parent finds it unset and goes
  // on to start the child.
  const char* forced = std::getenv("KUVO_QUIC_EXPECT_SUITE");
  TestServerContext server_context;
  TestServer server(server_context);
  auto session = client_config()->open_session(kQuicV1, "localhost", client_params());
  ASSERT_TRUE(session);
  Pump pump{**session, server};
  ASSERT_TRUE(pump.run());
  const QuicSuite* suite = (*session)->state().levels[index_of(EncryptionLevel::Application)].suite;
  ASSERT_NE(suite, nullptr);
  if (forced != nullptr) {
    EXPECT_EQ(suite->name, forced);
    // Ends the child here; without this return it would start a child of its own, and so on.
    return;
  }
  // Holds on a machine with AES instructions, where AES-GCM is preferred.
  EXPECT_EQ(suite->name, "Aes128GcmSha256");
  // Without AES instructions both sides prefer ChaCha20-Poly1305.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The ~ clears the given bits. Bit 57 is bit 25 of the second capability word, the AES
  // instructions flag. The library reads the variable when it sets itself up, hence a new process.
  // Keep the filter in step with this test's name: a filter that matches nothing also exits with
  // 0.
  const std::string command =
      "KUVO_QUIC_EXPECT_SUITE=Chacha20Poly1305Sha256 OPENSSL_ia32cap='~0x200000000000000' " + self +
      " --gtest_filter=QuicSessionSuites.ServerPicksTheSuiteItAllows >/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
}  // namespace kuvo_quic
