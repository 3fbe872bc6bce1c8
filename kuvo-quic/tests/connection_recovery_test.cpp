// Acknowledgements and recovery on an established connection: when ACKs go out, how
// the RTT is measured, and lost stream data sent again as frames in new packets.
#include <gtest/gtest.h>

#include "kuvo-quic/tests/scripted_peer.h"

namespace kuvo_quic_test {
namespace {

TEST(ConnectionRecovery, OneRttAcksEverySecondPacketOrOnAGapOrAfterTheDelay) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> numbers;  // of the server's PING packets
    bool ack_at_once;
  };
  const Case cases[] = {
      {"one packet waits", {1}, false},
      {"two packets", {1, 2}, true},
      {"a gap", {2}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EstablishedConnection c;
    const QuicTime t = kEstablished + 100ms;
    for (auto n : k.numbers)
      c.client->handle_datagram(t, c.peer.packet(PacketType::OneRtt, {PingFrame{}}, n));
    auto sent = c.peer.drain(*c.client, t);
    EXPECT_EQ(frames_of<AckFrame>(sent).size(), k.ack_at_once ? 1u : 0u);
    if (!k.ack_at_once) {
      ASSERT_TRUE(c.client->next_timeout());
      EXPECT_EQ(*c.client->next_timeout(), t + 25ms);
      c.client->handle_timeout(t + 25ms);
      auto acks = frames_of<AckFrame>(c.peer.drain(*c.client, t + 25ms));
      ASSERT_EQ(acks.size(), 1u);
      EXPECT_EQ(acks[0].ranges.front().largest, 1u);
      EXPECT_EQ(acks[0].ack_delay, 25000u >> 3);
    }
  }
}

TEST(ConnectionRecovery, RttSamplesAreSmoothed) {
  EstablishedConnection c;
  const auto id = *c.client->open_bi();
  const std::vector<std::uint8_t> data(100, 1);
  ASSERT_TRUE(c.client->write(id, data));
  auto sent = c.peer.drain(*c.client, kEstablished);
  ASSERT_EQ(sent.size(), 1u);
  const auto number = sent[0].packets[0].number;
  c.deliver({AckFrame{0, {{number, number}}, {}}}, kEstablished + 40ms);
  // The handshake gave a first sample of 0: 7/8 of it and 1/8 of 40 ms.
  EXPECT_EQ(c.client->rtt().latest(), 40ms);
  EXPECT_EQ(c.client->rtt().smoothed(), 5ms);
}

TEST(ConnectionRecovery, PacketThreeBelowTheLargestAckedIsLostAndItsFramesResent) {
  EstablishedConnection c;
  const auto id = *c.client->open_bi();
  const std::vector<std::uint8_t> data(5000, 7);
  ASSERT_EQ(*c.client->write(id, data), data.size());
  auto sent = c.peer.drain(*c.client, kEstablished);
  ASSERT_GE(sent.size(), 5u);
  const auto first = sent[0].packets[0];
  const auto lost_frame = first.all<StreamFrame>().at(0);
  const auto last = sent.back().packets[0].number;
  // Everything but the first packet is acknowledged.
  auto again = c.deliver({AckFrame{0, {{first.number + 1, last}}, {}}}, kEstablished + 10ms);
  EXPECT_EQ(c.client->stats().packets_lost, 1u);
  auto resent = frames_of<StreamFrame>(again);
  // The lost range goes out again (split if an ACK now shares the packet), in packets
  // with new numbers.
  ASSERT_FALSE(resent.empty());
  std::uint64_t covered = lost_frame.offset;
  for (const auto& f : resent) {
    EXPECT_EQ(f.offset, covered);
    covered += f.data.size();
  }
  EXPECT_EQ(covered, lost_frame.offset + lost_frame.data.size());
  EXPECT_GT(again[0].packets[0].number, last);  // a new packet, not the old one
}

TEST(ConnectionRecovery, ProbeTimeoutResendsTheOldestStreamData) {
  EstablishedConnection c;
  const auto id = *c.client->open_bi();
  const std::vector<std::uint8_t> data(100, 3);
  ASSERT_TRUE(c.client->write(id, data));
  ASSERT_TRUE(c.client->finish(id));
  auto sent = c.peer.drain(*c.client, kEstablished);
  ASSERT_EQ(frames_of<StreamFrame>(sent).size(), 1u);
  auto deadline = c.client->next_timeout();
  ASSERT_TRUE(deadline);
  c.client->handle_timeout(*deadline);
  auto probe = frames_of<StreamFrame>(c.peer.drain(*c.client, *deadline));
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_EQ(probe[0].offset, 0u);
  EXPECT_EQ(probe[0].data.size(), 100u);
  EXPECT_TRUE(probe[0].fin);
}

TEST(ConnectionRecovery, InFlightBytesStayWithinTheWindowWhichGrowsWithAcks) {
  TransportParameters params = ScriptedPeer::good_params();
  params.initial_max_data = 1 << 22;
  params.initial_max_stream_data_bidi_remote = 1 << 22;
  EstablishedConnection c(params);
  const auto id = *c.client->open_bi();
  const std::vector<std::uint8_t> data(100000, 5);
  ASSERT_EQ(*c.client->write(id, data), data.size());
  const std::uint64_t window = c.client->congestion_controller().window();
  EXPECT_EQ(window, 12000u);
  auto first = c.peer.drain(*c.client, kEstablished);
  // A packet may start while the flight is below the window, never once it is full.
  EXPECT_LT(c.client->bytes_in_flight() - first.back().size, window);
  EXPECT_GE(c.client->bytes_in_flight(), window);
  EXPECT_TRUE(c.peer.drain(*c.client, kEstablished + 1ms).empty());
  // Slow start: every acknowledged byte opens one more.
  const std::uint64_t acked = c.client->bytes_in_flight();
  auto second = c.deliver({AckFrame{0, {{0, first.back().packets[0].number}}, {}}}, kEstablished + 10ms);
  const std::uint64_t grown = c.client->congestion_controller().window();
  EXPECT_EQ(grown, window + acked);
  // The ACK gave an RTT sample: the pacer lets ten packets go at once, then one at
  // most every 1200 B ÷ (1.25 × window ÷ smoothed RTT), until the window is full.
  EXPECT_EQ(second.size(), Pacer::kMaxBurstPackets);
  const auto next = c.client->next_timeout();
  ASSERT_TRUE(next);
  const double per_second =
      1.25 * static_cast<double>(grown) / std::chrono::duration<double>(c.client->rtt().smoothed()).count();
  EXPECT_GT(*next, kEstablished + 10ms);
  EXPECT_LE(static_cast<double>((*next - (kEstablished + 10ms)).count()), 1200 / per_second * 1e9 + 1);
  EXPECT_TRUE(c.peer.drain(*c.client, *next - 1us).empty());
  EXPECT_EQ(c.peer.drain(*c.client, *next).size(), 1u);
  QuicTime now = *next;
  while (auto at = c.client->next_timeout()) {
    if (c.peer.drain(*c.client, *at).empty()) break;
    now = *at;
    ASSERT_LT(now, kEstablished + 20ms);
  }
  EXPECT_GE(c.client->bytes_in_flight(), grown);
}

TEST(ConnectionRecovery, AckDelayIsUncappedBeforeConfirmationCappedAfterAndNeverBelowMinRtt) {
  // The first sample comes from the server's flight (its Initial acknowledges ours at
  // `flight_at`); the second from an ACK of stream data `latest` after it was sent,
  // reporting `delay`. The peer's max_ack_delay is 25 ms.
  struct Case {
    const char* name;
    QuicDuration flight_at;
    bool confirmed;
    QuicDuration latest;
    QuicDuration delay;
    QuicDuration smoothed;
  };
  const Case cases[] = {
      {"before confirmation the whole delay counts", 0ms, false, 100ms, 50ms, QuicDuration(50ms) / 8},
      {"after it, at most max_ack_delay", 0ms, true, 100ms, 50ms, QuicDuration(75ms) / 8},
      {"never below min_rtt", 30ms, true, 40ms, 20ms, QuicDuration(7 * 30ms + 40ms) / 8},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedPeer peer;
    auto client = peer.connect(kT0);
    peer.drain(*client, kT0);
    const QuicTime at = kT0 + k.flight_at;
    client->handle_datagram(at, peer.server_flight());
    peer.drain(*client, at);
    if (k.confirmed) client->handle_datagram(at, peer.packet(PacketType::OneRtt, {HandshakeDoneFrame{}}));
    ASSERT_EQ(client->handshake_confirmed(), k.confirmed);
    ASSERT_EQ(client->rtt().smoothed(), k.flight_at);
    const auto id = *client->open_bi();
    ASSERT_TRUE(client->write(id, std::vector<std::uint8_t>(100, 1)));
    auto sent = peer.drain(*client, at);
    ASSERT_FALSE(sent.empty());
    const auto number = sent.back().packets.back().number;
    const auto units =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(k.delay).count()) >>
        3;
    client->handle_datagram(at + k.latest,
                            peer.packet(PacketType::OneRtt, {AckFrame{units, {{number, number}}, {}}}));
    EXPECT_EQ(client->rtt().latest(), k.latest);
    EXPECT_EQ(client->rtt().smoothed(), k.smoothed);
  }
}

TEST(ConnectionRecovery, ProbeTimeoutsBackOffPerSpace) {
  // Initial before any sample: 333 ms + 4 × 166.5 ms; 1-RTT after the handshake's
  // sample of 0: 1 ms granularity + 25 ms max_ack_delay. Each unanswered probe doubles
  // the next.
  struct Case {
    const char* name;
    bool established;
    QuicDuration first;
  };
  for (const Case& k : {Case{"Initial", false, 999ms}, Case{"1-RTT", true, 26ms}}) {
    SCOPED_TRACE(k.name);
    ScriptedPeer peer;
    auto client = peer.connect(kT0);
    QuicTime now = kT0;
    if (k.established) {
      peer.complete_handshake(*client, kT0);
      peer.drain(*client, kEstablished);
      now = kEstablished;
      const auto id = *client->open_bi();
      ASSERT_TRUE(client->write(id, std::vector<std::uint8_t>(100, 1)));
    }
    ASSERT_FALSE(peer.drain(*client, now).empty());
    for (int round = 0; round < 3; ++round) {
      const auto deadline = client->next_timeout();
      ASSERT_TRUE(deadline);
      EXPECT_EQ(*deadline - now, k.first * (1 << round)) << "round " << round;
      now = *deadline;
      client->handle_timeout(now);
      auto probes = peer.drain(*client, now);
      ASSERT_FALSE(probes.empty());
      EXPECT_TRUE(probes[0].has_type(k.established ? PacketType::OneRtt : PacketType::Initial));
    }
    EXPECT_EQ(client->stats().probes_fired, 3u);
  }
}

}  // namespace
}  // namespace kuvo_quic_test
