// Our client against the ngtcp2 test peer: streams ended every way from both sides,
// the peer's close, the idle timeout, keep-alive over ten virtual minutes and a
// stateless reset.
#include <gtest/gtest.h>

#include "kuvo-quic/tests/sim_harness.h"

namespace kuvo_quic_test {
namespace {

using kuvo_quic::StreamError;
using kuvo_quic::StreamErrorKind;

TEST(QuicSimLifetime, FinResetAndStopSendingBothWays) {
  quic_peer::PeerOptions options;
  options.app = quic_peer::PeerApp::Sink;
  SimPair pair(options);
  ASSERT_TRUE(pair.handshake());
  kuvo_quic::Connection& c = pair.connection();
  const auto data = random_payload(5000, 10);
  std::array<std::uint64_t, 4> ids{};
  for (auto& id : ids) {
    id = *c.open_bi();
    ASSERT_EQ(*c.write(id, data), data.size());
  }
  ASSERT_TRUE(c.finish(ids[0]));
  ASSERT_TRUE(c.reset_stream(ids[1], 0x11));
  ASSERT_TRUE(c.stop_sending(ids[2], 0x22));
  auto server_stream = [&](std::uint64_t id) { return pair.server->stream(static_cast<std::int64_t>(id)); };
  std::vector<std::uint8_t> buffer(10000);
  // ngtcp2 answers our STOP_SENDING with RESET_STREAM of the same code, which our read
  // then shows.
  ASSERT_TRUE(pair.sim->run_until(
      [&] {
        auto* fin = server_stream(ids[0]);
        auto* reset = server_stream(ids[1]);
        return fin && fin->fin_received && reset && reset->reset_code && !c.read(ids[2], buffer).has_value();
      },
      pair.sim->now() + 5s));
  EXPECT_EQ(server_stream(ids[0])->received_hash.hex(), quic_peer::sha256_hex(data));
  EXPECT_EQ(*server_stream(ids[1])->reset_code, 0x11u);
  EXPECT_EQ(c.read(ids[2], buffer).error(), (StreamError{StreamErrorKind::ResetByPeer, 0x22}));

  // The peer's side: a reset of what it sends us, and a STOP_SENDING of what we send.
  pair.server->send(static_cast<std::int64_t>(ids[3]), data, false);
  pair.sim->run_for(100ms);
  pair.server->reset_stream(static_cast<std::int64_t>(ids[3]), 0x33);
  pair.server->stop_sending(static_cast<std::int64_t>(ids[0]), 0x44);
  pair.server->stop_sending(static_cast<std::int64_t>(ids[3]), 0x55);
  ASSERT_TRUE(pair.sim->run_until([&] { return !c.read(ids[3], buffer).has_value(); }, pair.sim->now() + 5s));
  EXPECT_EQ(c.read(ids[3], buffer).error(), (StreamError{StreamErrorKind::ResetByPeer, 0x33}));
  ASSERT_TRUE(pair.sim->run_until([&] { return server_stream(ids[3])->reset_code.has_value(); },
                                  pair.sim->now() + 5s));
  // Our answer to its STOP_SENDING is RESET_STREAM with the same code.
  EXPECT_EQ(*server_stream(ids[3])->reset_code, 0x55u);
  EXPECT_EQ(c.write(ids[3], data).error(), (StreamError{StreamErrorKind::StoppedByPeer, 0x55}));
  EXPECT_FALSE(c.close_reason());
}

TEST(QuicSimLifetime, PeerCloseWithBye) {
  quic_peer::PeerOptions options;
  options.close_after = 200ms;
  options.close_code = 0x101;
  options.close_reason = "bye";
  SimPair pair(options);
  ASSERT_TRUE(pair.handshake());
  kuvo_quic::Connection& c = pair.connection();
  const auto id = *c.open_bi();
  ASSERT_TRUE(pair.sim->run_until([&] { return c.close_reason().has_value(); }, pair.sim->now() + 5s));
  EXPECT_EQ(*c.close_reason(),
            (kuvo_quic::CloseReason{kuvo_quic::CloseKind::Application, true, 0x101, 0, "bye"}));
  std::vector<std::uint8_t> buffer(10);
  EXPECT_EQ(c.read(id, buffer).error().kind, StreamErrorKind::ConnectionClosed);
  EXPECT_EQ(c.write(id, buffer).error().kind, StreamErrorKind::ConnectionClosed);
  EXPECT_EQ(c.open_bi().error().kind, StreamErrorKind::ConnectionClosed);
  ASSERT_TRUE(pair.sim->run_until([&] { return c.is_closed(); }, pair.sim->now() + 10s));
}

TEST(QuicSimLifetime, IdleConnectionClosesAtThirtyVirtualSeconds) {
  kuvo_quic::TransportSettings settings;
  settings.keep_alive = 0ms;
  SimPair pair({}, {}, settings);
  ASSERT_TRUE(pair.handshake());
  ASSERT_TRUE(pair.sim->run_until([&] { return pair.connection().close_reason().has_value(); }, 120s));
  EXPECT_EQ(pair.connection().close_reason()->kind, kuvo_quic::CloseKind::IdleTimeout);
  // The last packet arrived within the handshake's first 100 ms.
  EXPECT_GE(pair.sim->now(), 30s);
  EXPECT_LE(pair.sim->now(), 30s + 100ms);
}

TEST(QuicSimLifetime, KeepAliveHoldsTheConnectionForTenVirtualMinutes) {
  SimPair pair;
  ASSERT_TRUE(pair.handshake());
  pair.sim->run_for(10min);
  EXPECT_FALSE(pair.connection().close_reason());
  EXPECT_FALSE(pair.server->closed());
  // Still usable: a stream goes through.
  StreamsApp app(1, random_payload(1000, 11));
  pair.client->set_app(std::ref(app));
  EXPECT_TRUE(pair.sim->run_until([&] { return app.done(); }, pair.sim->now() + 5s));
  pair.client->set_app(nullptr);
}

TEST(QuicSimLifetime, StatelessResetClosesAtOnce) {
  quic_peer::PeerOptions options;
  options.reset_after = 100ms;
  SimPair pair(options);
  ASSERT_TRUE(pair.handshake());
  pair.sim->run_for(200ms);
  kuvo_quic::Connection& c = pair.connection();
  const auto id = *c.open_bi();
  ASSERT_TRUE(c.write(id, random_payload(100, 12)));
  const SimTime sent = pair.sim->now();
  ASSERT_TRUE(pair.sim->run_until([&] { return c.close_reason().has_value(); }, sent + 5s));
  EXPECT_EQ(c.close_reason()->kind, kuvo_quic::CloseKind::StatelessReset);
  // At once: one round trip, no probe timeout.
  EXPECT_LE(pair.sim->now() - sent, 30ms);
}

}  // namespace
}  // namespace kuvo_quic_test
