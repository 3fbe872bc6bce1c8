// The connection's calls into its congestion controller, shown by a controller that
// records them: one per packet sent in flight, one per acknowledged packet, one
// congestion event per loss detection with its bytes, one end per ACK frame; the flag
// for a sender without data; persistent congestion; discarded spaces leaving the flight.
#include <gtest/gtest.h>

#include "kuvo-quic/tests/recording_controller.h"
#include "kuvo-quic/tests/scripted_peer.h"

namespace kuvo_quic_test {
namespace {

// Large windows, so only the test's ACKs decide.
TransportParameters roomy_params() {
  TransportParameters params = ScriptedPeer::good_params();
  params.initial_max_data = 1 << 22;
  params.initial_max_stream_data_bidi_remote = 1 << 22;
  return params;
}

TEST(ConnectionCongestion, OneCallPerPacketSentAckedAndPerDetectionAndAckFrame) {
  auto log = std::make_shared<Recording>();
  EstablishedConnection c(roomy_params(), recorded(log, 1 << 20));
  ASSERT_EQ(log->made.size(), 1u);
  EXPECT_EQ(log->made[0], (std::pair<QuicTime, std::uint16_t>{kT0, 1200}));
  log->calls.clear();

  const auto id = *c.client->open_bi();
  ASSERT_EQ(*c.client->write(id, std::vector<std::uint8_t>(5000, 1)), 5000u);
  auto sent = c.peer.drain(*c.client, kEstablished);
  ASSERT_EQ(sent.size(), 5u);
  const auto sends = log->all<Sent>();
  ASSERT_EQ(sends.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(sends[i].bytes, sent[i].size);
    EXPECT_EQ(sends[i].number, sent[i].packets[0].number);
  }
  std::uint64_t total = 0;
  for (const Sent& s : sends) total += s.bytes;
  EXPECT_EQ(c.client->bytes_in_flight(), total);

  // The last two acknowledged: the first two are three below and lost together, the
  // middle one waits for the time threshold.
  log->calls.clear();
  std::vector<Call> expected_order;
  c.client->handle_datagram(
      kEstablished + 10ms,
      c.peer.packet(PacketType::OneRtt,
                    {AckFrame{0, {{sent[3].packets[0].number, sent[4].packets[0].number}}, {}}}));
  ASSERT_EQ(log->calls.size(), 4u);
  const auto acked = log->all<Acked>();
  ASSERT_EQ(acked.size(), 2u);
  for (const Acked& a : acked) {
    EXPECT_EQ(a.sent_time, kEstablished);
    // Everything written went out with room to spare.
    EXPECT_TRUE(a.app_limited);
    ASSERT_TRUE(a.rtt.smoothed);
    EXPECT_EQ(*a.rtt.smoothed, c.client->rtt().smoothed());
    EXPECT_EQ(a.rtt.latest, 10ms);
  }
  const auto congestion = std::get_if<Congestion>(&log->calls[2]);
  ASSERT_NE(congestion, nullptr) << "the loss follows the acknowledgements";
  EXPECT_EQ(congestion->lost_bytes, sent[0].size + sent[1].size);
  EXPECT_EQ(congestion->sent_time, kEstablished);
  EXPECT_FALSE(congestion->persistent);
  const auto end = std::get_if<AcksEnd>(&log->calls[3]);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->bytes_in_flight, sent[2].size);
  EXPECT_EQ(end->largest_acked, sent[4].packets[0].number);
  EXPECT_EQ(c.client->stats().congestion_events, 1u);

  // The lost frames go out again in packets the controller hears of; an ACK-only
  // packet is not in flight and is not reported.
  log->calls.clear();
  auto again = c.peer.drain(*c.client, kEstablished + 10ms);
  EXPECT_EQ(log->all<Sent>().size(), frames_of<StreamFrame>(again).empty() ? 0u : again.size());
  log->calls.clear();
  for (int i = 0; i < 2; ++i)
    c.client->handle_datagram(kEstablished + 10ms, c.peer.packet(PacketType::OneRtt, {PingFrame{}}));
  auto ack_only = c.peer.drain(*c.client, kEstablished + 10ms);
  ASSERT_FALSE(ack_only.empty());
  EXPECT_TRUE(frames_of<StreamFrame>(ack_only).empty());
  EXPECT_TRUE(log->all<Sent>().empty());
}

TEST(ConnectionCongestion, AcknowledgementsCarryWhetherTheSenderRanOutOfData) {
  struct Case {
    const char* name;
    std::uint64_t window;
    bool app_limited;
  };
  for (const Case& k : {Case{"room to spare", 1 << 20, true}, Case{"the window is full", 3000, false}}) {
    SCOPED_TRACE(k.name);
    auto log = std::make_shared<Recording>();
    EstablishedConnection c(roomy_params(), recorded(log, k.window));
    const auto id = *c.client->open_bi();
    ASSERT_EQ(*c.client->write(id, std::vector<std::uint8_t>(20000, 1)), 20000u);
    auto sent = c.peer.drain(*c.client, kEstablished);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(c.client->app_limited(), k.app_limited);
    log->calls.clear();
    c.client->handle_datagram(
        kEstablished + 10ms,
        c.peer.packet(PacketType::OneRtt,
                      {AckFrame{0, {{sent[0].packets[0].number, sent.back().packets[0].number}}, {}}}));
    const auto acked = log->all<Acked>();
    ASSERT_EQ(acked.size(), sent.size());
    for (const Acked& a : acked) EXPECT_EQ(a.app_limited, k.app_limited);
    ASSERT_EQ(log->all<AcksEnd>().size(), 1u);
    EXPECT_EQ(log->all<AcksEnd>()[0].app_limited, k.app_limited);
  }
}

TEST(ConnectionCongestion, PersistentCongestionWhenTwoLossesSpanThreeProbeTimeouts) {
  // The ACK's sample of 4 ms after the handshake's of 0 gives a smoothed RTT of 0.5 ms
  // and a variation of 1 ms: (0.5 + 4 + 25 ms ACK delay) × 3 = 88.5 ms.
  struct Case {
    const char* name;
    QuicDuration apart;
    bool persistent;
  };
  for (const Case& k : {Case{"100 ms apart", 100ms, true}, Case{"50 ms apart", 50ms, false}}) {
    SCOPED_TRACE(k.name);
    auto log = std::make_shared<Recording>();
    EstablishedConnection c(roomy_params(), recorded(log, 1 << 20));
    const auto id = *c.client->open_bi();
    const std::vector<std::uint8_t> data(100, 2);
    std::vector<std::uint64_t> numbers;
    for (QuicTime at : {kEstablished, kEstablished + k.apart, kEstablished + k.apart + 1ms}) {
      ASSERT_TRUE(c.client->write(id, data));
      auto sent = c.peer.drain(*c.client, at);
      ASSERT_EQ(sent.size(), 1u);
      numbers.push_back(sent[0].packets[0].number);
    }
    log->calls.clear();
    // Only the third arrives; the first two were lost by the time threshold.
    c.client->handle_datagram(
        kEstablished + k.apart + 5ms,
        c.peer.packet(PacketType::OneRtt, {AckFrame{0, {{numbers[2], numbers[2]}}, {}}}));
    const auto events = log->all<Congestion>();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].persistent, k.persistent);
    EXPECT_EQ(events[0].sent_time, kEstablished + k.apart);
    EXPECT_EQ(c.client->stats().persistent_congestion, k.persistent ? 1u : 0u);
  }
}

TEST(ConnectionCongestion, DiscardedSpacesTakeTheirBytesOutOfTheFlight) {
  auto log = std::make_shared<Recording>();
  ScriptedPeer peer;
  auto client = peer.connect(kT0, ScriptedPeer::good_params(), recorded(log, 1 << 20));
  auto first = peer.drain(*client, kT0);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(client->bytes_in_flight(), 1200u);
  // The server's flight acknowledges nothing: the client's Initial stays unacknowledged
  // until the keys go with its first Handshake packet.
  client->handle_datagram(
      kT0 + 5ms, ScriptedPeer::coalesce(
                     {peer.packet(PacketType::Initial, {ScriptedPeer::crypto(0, kServerHello)}),
                      peer.packet(PacketType::Handshake, {ScriptedPeer::crypto(0, kServerFinished)})}));
  auto finished = peer.drain(*client, kT0 + 5ms);
  ASSERT_FALSE(finished.empty());
  ASSERT_TRUE(finished[0].has_type(PacketType::Handshake));
  EXPECT_LT(client->bytes_in_flight(), 1200u);
  EXPECT_GT(client->bytes_in_flight(), 0u);
  client->handle_datagram(kT0 + 10ms, peer.packet(PacketType::OneRtt, {HandshakeDoneFrame{}}));
  ASSERT_TRUE(client->handshake_confirmed());
  EXPECT_EQ(client->bytes_in_flight(), 0u);
}

TEST(ConnectionCongestion, NoSmoothedRttReachesTheControllerBeforeTheFirstSample) {
  RttEstimator rtt;
  EXPECT_EQ(rtt.smoothed(), kInitialRtt);  // the timers' guess
  EXPECT_FALSE(rtt_estimate_of(rtt).smoothed);
  rtt.update(40ms, 0ms);
  const RttEstimate sampled = rtt_estimate_of(rtt);
  ASSERT_TRUE(sampled.smoothed);
  EXPECT_EQ(*sampled.smoothed, 40ms);
  EXPECT_EQ(sampled.latest, 40ms);
  EXPECT_EQ(sampled.min, 40ms);
}

}  // namespace
}  // namespace kuvo_quic_test
