// Key updates between our client and the ngtcp2 peer on the simulator: the peer's,
// followed through a long download, and ours at a lowered confidentiality limit,
// followed by the peer.
#include <gtest/gtest.h>

#include "kuvo-quic/tests/sim_harness.h"

namespace kuvo_quic_test {
namespace {

TEST(QuicSimKeys, PeerUpdatesEveryThousandPacketsAreFollowedThroughSixtyFourMebibytes) {
  constexpr std::uint64_t kBytes = 64ull << 20;
  quic_peer::PeerOptions options;
  options.app = quic_peer::PeerApp::Source;
  options.source_bytes = kBytes;
  options.key_update_every = 1000;
  // A 20 Mbit/s bottleneck spreads the 56 000 packets over about 30 s, so ngtcp2, which
  // waits three PTOs after each update, can start one per 1000 packets.
  LinkConfig link;
  link.to_client.rate_bps = 20'000'000;
  SimPair pair(options, link);
  ASSERT_TRUE(pair.handshake());
  StreamsApp app(1, {});
  pair.client->set_app(std::ref(app));
  ASSERT_TRUE(pair.sim->run_until([&] { return app.done(); }, pair.sim->now() + 600s));
  const auto& flow = app.flows.at(0);
  EXPECT_EQ(flow.received, kBytes);
  const quic_peer::StreamState* s = pair.server->stream(static_cast<std::int64_t>(flow.id));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(flow.hash->hex(), s->sent_hash.hex());
  // 64 MiB is about 56 000 of the peer's packets.
  EXPECT_GE(pair.connection().key_updates(), 40u);
  EXPECT_GE(pair.sim->now(), 20s);
  EXPECT_EQ(pair.connection().key_updates(), events_named(pair.events, "key_update_started"));
  EXPECT_EQ(pair.connection().stats().undecryptable, 0u);
  EXPECT_FALSE(pair.connection().close_reason());
  pair.client->set_app(nullptr);
}

TEST(QuicSimKeys, OurUpdatesAtALoweredLimitAreFollowedByThePeer) {
  kuvo_quic::TransportSettings settings;
  settings.confidentiality_limit = 300;
  SimPair pair({}, {}, settings);
  ASSERT_TRUE(pair.handshake());
  StreamsApp app(1, random_payload(2 << 20, 11));
  pair.client->set_app(std::ref(app));
  ASSERT_TRUE(pair.sim->run_until([&] { return app.done(); }, pair.sim->now() + 120s));
  const std::string expected = quic_peer::sha256_hex(app.payload);
  EXPECT_EQ(app.flows.at(0).hash->hex(), expected);
  const quic_peer::StreamState* s = pair.server->stream(static_cast<std::int64_t>(app.flows.at(0).id));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->received_hash.hex(), expected);
  // About 1800 packets each way: several phases, each begun by us.
  EXPECT_GE(pair.connection().key_updates(), 3u);
  EXPECT_EQ(events_named(pair.events, "key_update_started"), 0u);
  // ngtcp2 opens a phase's packets only with keys it derived for it.
  EXPECT_GE(events_named(pair.events, "next_keys_derived"), pair.connection().key_updates());
  EXPECT_FALSE(pair.connection().close_reason());
  EXPECT_FALSE(pair.server->closed());
  pair.client->set_app(nullptr);
}

}  // namespace
}  // namespace kuvo_quic_test
