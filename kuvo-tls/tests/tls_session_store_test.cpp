/*
 * Checks how sessions handed to remember_session come back from take_session, using the store that
 * a client configuration owns. Each connection object is made from the fixture's context, which is
 * how the callback finds that store, so no handshake or network is needed. The server name set on
 * the connection is the key under which a session is kept. Sessions are compared by pointer, to
 * prove that the very same object returns.
 */
#include "kuvo-tls/tls_session_store.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <vector>

#include "kuvo-tls/tls_client_config.h"

namespace kuvo_tls {
namespace {

struct StoreFixture : ::testing::Test {
  // A fixture is built anew for each test, so every test starts with an empty store. Turning
  // verification off also skips loading the roots.
  std::shared_ptr<const TlsClientConfig> config = [] {
    TlsClientOptions options;
    options.alpn = alpn_wire({"h2"});
    options.insecure = true;
    options.resumption = true;
    return *build_tls_client(options);
  }();

  // A new session for `name`, handed to the callback as the library would.
  SSL_SESSION* deliver(const std::string& name) {
    bssl::UniquePtr<SSL> ssl(SSL_new(config->context()));
    SSL_set_tlsext_host_name(ssl.get(), name.c_str());
    SSL_SESSION* session = SSL_SESSION_new(config->context());
    // A result of 1 tells the library that the callback has taken over the session's reference.
    // The pointer returned below is therefore for comparison and must not be freed by the caller.
    EXPECT_EQ(remember_session(ssl.get(), session), 1);
    return session;
  }
};

TEST_F(StoreFixture, KeepsTheNewestFourAndOffersEachOnceNewestFirst) {
  std::vector<SSL_SESSION*> delivered;
  for (int i = 0; i < 5; ++i) delivered.push_back(deliver("node.example"));
  auto& store = config->sessions();
  // The fifth delivery pushes out number 0, so 4, 3, 2 and 1 come back and the next take finds
  // nothing.
  for (int i = 4; i >= 1; --i) {
    SSL_SESSION* taken = take_session(store, "node.example");
    EXPECT_EQ(taken, delivered[static_cast<std::size_t>(i)]);
    // take_session gives its reference to the caller, who has to free it.
    SSL_SESSION_free(taken);
  }
  EXPECT_EQ(take_session(store, "node.example"), nullptr);
  EXPECT_EQ(take_session(store, "other.example"), nullptr);
}

TEST_F(StoreFixture, SeventeenthNameEmptiesTheStore) {
  for (int i = 0; i < 16; ++i) deliver("n" + std::to_string(i) + ".example");
  EXPECT_EQ(config->sessions().names(), 16u);
  // A known name never clears the store.
  deliver("n3.example");
  EXPECT_EQ(config->sessions().names(), 16u);
  // The name limit is 16. One more new name drops all the earlier ones, leaving a count of 1.
  SSL_SESSION* newest = deliver("n16.example");
  EXPECT_EQ(config->sessions().names(), 1u);
  EXPECT_EQ(take_session(config->sessions(), "n0.example"), nullptr);
  SSL_SESSION* taken = take_session(config->sessions(), "n16.example");
  EXPECT_EQ(taken, newest);
  SSL_SESSION_free(taken);
}

TEST_F(StoreFixture, SessionWithoutUsableNameIsDropped) {
  bssl::UniquePtr<SSL> unnamed(SSL_new(config->context()));
  EXPECT_EQ(remember_session(unnamed.get(), SSL_SESSION_new(config->context())), 1);
  bssl::UniquePtr<SSL> bad_utf8(SSL_new(config->context()));
  SSL_set_tlsext_host_name(bad_utf8.get(), "\xff\xfe.example");
  // The bytes 0xff and 0xfe never occur in UTF-8. The result is still 1, so a dropped session
  // belongs to the callback too.
  EXPECT_EQ(remember_session(bad_utf8.get(), SSL_SESSION_new(config->context())), 1);
  EXPECT_EQ(config->sessions().names(), 0u);
}

}  // namespace
}  // namespace kuvo_tls
