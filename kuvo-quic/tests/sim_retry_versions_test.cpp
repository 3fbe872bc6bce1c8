// Retry and Version Negotiation between our client and the ngtcp2 peer on the
// simulator: the one Retry taken whatever else the peer sends around it, and one new
// attempt in the draft version a peer speaks.
#include <gtest/gtest.h>

#include "kuvo-quic/tests/sim_harness.h"

namespace kuvo_quic_test {
namespace {

using quic_peer::RetryMode;

// A short echo both ways once the handshake is done.
void expect_echo(SimPair& pair) {
  StreamsApp app(1, random_payload(100'000, 3));
  pair.client->set_app(std::ref(app));
  ASSERT_TRUE(pair.sim->run_until([&] { return app.done(); }, pair.sim->now() + 30s));
  EXPECT_EQ(app.flows.at(0).hash->hex(), quic_peer::sha256_hex(app.payload));
  pair.client->set_app(nullptr);
}

TEST(QuicSimRetry, OneRetryIsTakenAndTheOthersIgnored) {
  struct Case {
    const char* name;
    RetryMode mode;
    std::size_t retries_sent;
  };
  for (const Case& k : {Case{"one", RetryMode::Once, 1}, Case{"a second after it", RetryMode::Twice, 2},
                        Case{"a bad tag before it", RetryMode::BadTagFirst, 2},
                        Case{"an empty token before it", RetryMode::EmptyTokenFirst, 2}}) {
    SCOPED_TRACE(k.name);
    quic_peer::PeerOptions options;
    options.retry = k.mode;
    SimPair pair(options);
    // The peer admits only an Initial with its token to the Retry's id, and ngtcp2
    // checks the ClientHello came again under keys from that id.
    ASSERT_TRUE(pair.handshake(10s));
    EXPECT_EQ(events_named(pair.events, "retry_sent"), k.retries_sent);
    EXPECT_EQ(events_named(pair.events, "accepted"), 1u);
    expect_echo(pair);
    EXPECT_FALSE(pair.connection().close_reason());
  }
}

TEST(QuicSimVersions, ADraft29PeerGetsOneNewAttemptThatCompletes) {
  quic_peer::PeerOptions options;
  options.versions = {kuvo_quic::kQuicDraft29};
  SimPair pair(options);
  ASSERT_TRUE(pair.handshake(10s));
  EXPECT_EQ(pair.client->new_attempts(), 1);
  EXPECT_EQ(pair.connection().version(), kuvo_quic::kQuicDraft29);
  EXPECT_EQ(events_named(pair.events, "version_negotiation_sent"), 1u);
  ASSERT_EQ(events_named(pair.events, "accepted"), 1u);
  EXPECT_NE(std::find_if(pair.events.begin(), pair.events.end(),
                         [](const std::string& e) {
                           return e.find("\"accepted\"") != e.npos &&
                                  e.find("\"version\":" + std::to_string(kuvo_quic::kQuicDraft29)) != e.npos;
                         }),
            pair.events.end());
  expect_echo(pair);
}

TEST(QuicSimVersions, NoVersionInCommonFailsWithoutANewAttempt) {
  quic_peer::PeerOptions options;
  options.versions = {0x1a2a3a4a};
  SimPair pair(options);
  ASSERT_TRUE(pair.sim->run_until([&] { return pair.connection().close_reason().has_value(); }, 10s));
  EXPECT_EQ(pair.connection().close_reason()->kind, kuvo_quic::CloseKind::VersionNegotiation);
  EXPECT_EQ(pair.client->new_attempts(), 0);
  EXPECT_EQ(events_named(pair.events, "accepted"), 0u);
}

}  // namespace
}  // namespace kuvo_quic_test
