// Our client against the ngtcp2 test peer over a lossy simulated link: each of the four
// losses a handshake and a transfer must survive, recovered within two probe timeouts
// of the lossless run, and every datagram carrying an Initial at least 1200 bytes.
#include <gtest/gtest.h>

#include "kuvo-quic/coalesced_datagram.h"
#include "kuvo-quic/tests/sim_harness.h"

namespace kuvo_quic_test {
namespace {

// Walks the packets coalesced in one datagram, since an Initial need not come first. It stops at
// the first Initial or when the reader yields no further packet.
bool carries_initial(std::span<const std::uint8_t> datagram) {
  kuvo_quic::DatagramReader reader(datagram, kuvo_quic::HeaderContext{8, false});
  while (auto packet = reader.next()) {
    const auto* numbered = std::get_if<kuvo_quic::NumberedPacket>(&packet->header);
    if (numbered != nullptr && numbered->type == kuvo_quic::PacketType::Initial) return true;
  }
  return false;
}

struct LossCase {
  const char* name;
  std::vector<std::size_t> to_server;  // datagram indexes dropped, from the start
  std::vector<std::size_t> to_client;
  bool after_handshake;  // indexes counted from the first datagram after the handshake
};

// How long the handshake and a 256 KiB echo take, and whether every Initial datagram
// was padded.
struct RunResult {
  // Virtual time since the simulation began, handshake included; it stays zero if the handshake
  // fails.
  SimTime finished{};
  bool completed = false;
  bool initials_padded = true;
  std::size_t dropped = 0;
  kuvo_quic::QuicDuration pto{};
};

// Takes one pair through the handshake and the echo with the given losses. These are datagram
// indexes rather than rates, so the same datagrams are hit on a repeat and finish times can be
// compared between cases.
RunResult run(const LossCase& loss) {
  LinkConfig link;
  if (!loss.after_handshake) {
    link.to_server.drop = loss.to_server;
    link.to_client.drop = loss.to_client;
  }
  SimPair pair({}, link);
  RunResult result;
  // Set before the handshake, because Initials are sent during it. The size checked is that of the
  // whole datagram, so padding or coalesced packets count towards the 1200 bytes.
  pair.sim->set_tap(
      [&](Direction d, const kuvo_quic::sim::DatagramRecord& r, std::span<const std::uint8_t> bytes) {
        if (d == Direction::ToServer && carries_initial(bytes) && r.size < 1200)
          result.initials_padded = false;
      });
  if (!pair.handshake(20s)) return result;
  if (loss.after_handshake) {
    // Counted from now on in each direction.
    for (auto [direction, drops] :
         {std::pair{Direction::ToServer, loss.to_server}, std::pair{Direction::ToClient, loss.to_client}}) {
      // The counters run on from the handshake, so the offsets are shifted by what was already
      // sent: after 4 datagrams, offset 3 becomes index 7, the fourth one from here. The new link
      // has the default delay, as the first one did.
      kuvo_quic::sim::LinkDirection changed;
      for (std::size_t i : drops) changed.drop.push_back(pair.sim->counters(direction).datagrams + i);
      pair.sim->set_link(direction, changed);
    }
  }
  StreamsApp app(1, random_payload(256 * 1024, 9));
  pair.client->set_app(std::ref(app));
  // The hash is read only after done() held, so flows[0] exists by then.
  result.completed = pair.sim->run_until([&] { return app.done(); }, pair.sim->now() + 60s) &&
                     app.flows[0].hash->hex() == quic_peer::sha256_hex(app.payload);
  // The client refers to app, which is destroyed before pair, so it is detached here.
  pair.client->set_app(nullptr);
  result.finished = pair.sim->now();
  result.dropped =
      pair.sim->counters(Direction::ToServer).dropped + pair.sim->counters(Direction::ToClient).dropped;
  result.pto = pair.connection().pto_base();
  return result;
}

TEST(QuicSimLoss, EachLossIsRecoveredWithinTwoProbeTimeouts) {
  const RunResult clean = run(LossCase{"none", {}, {}, false});
  ASSERT_TRUE(clean.completed);
  EXPECT_TRUE(clean.initials_padded);
  // Before any RTT sample a probe timeout is 3 × 333 ms.
  const kuvo_quic::QuicDuration first_pto = 3 * kuvo_quic::kInitialRtt;
  const LossCase cases[] = {
      {"the first Initial", {0}, {}, false},
      {"the server's first flight", {}, {0}, false},
      {"the client's Finished", {1}, {}, false},
      {"a stream packet each way", {3}, {3}, true},
  };
  for (const LossCase& loss : cases) {
    SCOPED_TRACE(loss.name);
    const RunResult r = run(loss);
    ASSERT_TRUE(r.completed);
    // Shows that the listed datagrams were really sent and lost; an index the run never reached
    // would leave the case testing nothing.
    EXPECT_EQ(r.dropped, loss.to_server.size() + loss.to_client.size());
    EXPECT_TRUE(r.initials_padded);
    // With kInitialRtt at 333 ms this allows at least 1998 ms, however small the pto measured on
    // the 20 ms path.
    const kuvo_quic::QuicDuration allowed = 2 * std::max(first_pto, r.pto + 25ms);
    EXPECT_LE(r.finished - clean.finished, allowed) << "a stall beyond two probe timeouts";
  }
}

TEST(QuicSimLoss, HundredStreamsSurviveRandomLossReorderingAndDuplicates) {
  struct Case {
    const char* name;
    double loss;
    double reorder;
    double duplicate;
  };
  for (const Case& k : {Case{"5% loss", 0.05, 0, 0}, Case{"reordered and duplicated", 0.01, 0.1, 0.05},
                        Case{"20% loss", 0.2, 0.05, 0.01}}) {
    SCOPED_TRACE(k.name);
    LinkConfig link;
    for (auto* d : {&link.to_server, &link.to_client}) {
      d->loss_rate = k.loss;
      d->reorder_rate = k.reorder;
      d->duplicate_rate = k.duplicate;
    }
    SimPair pair({}, link);
    // Random loss applies from the first datagram, so the handshake gets 60 s instead of the
    // default 5 s.
    ASSERT_TRUE(pair.handshake(60s));
    StreamsApp app(100, random_payload(20 * 1024, 13));
    pair.client->set_app(std::ref(app));
    ASSERT_TRUE(pair.sim->run_until([&] { return app.done(); }, pair.sim->now() + 600s));
    const std::string expected = quic_peer::sha256_hex(app.payload);
    for (const auto& f : app.flows) EXPECT_EQ(f.hash->hex(), expected);
    EXPECT_FALSE(pair.connection().close_reason());
    pair.client->set_app(nullptr);
  }
}

TEST(QuicSimLoss, TenMebibytesEachWayThroughLossReorderingAndDuplicatesInPacedBursts) {
  struct Case {
    const char* name;
    double loss;
    double reorder;
    double duplicate;
  };
  const Case cases[] = {
      {"1% loss", 0.01, 0, 0},      {"5% loss", 0.05, 0, 0},       {"10% loss", 0.1, 0, 0},
      {"10% reordered", 0, 0.1, 0}, {"5% duplicated", 0, 0, 0.05},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LinkConfig link;
    link.seed = 3;
    for (auto* d : {&link.to_server, &link.to_client}) {
      d->loss_rate = k.loss;
      d->reorder_rate = k.reorder;
      d->duplicate_rate = k.duplicate;
    }
    SimPair pair({}, link);
    // The most datagrams the client sent at one virtual instant once the handshake gave
    // the pacer an RTT.
    std::size_t burst = 0;
    std::size_t longest = 0;
    // No datagram is sent at a negative time, so the first one starts a burst of 1.
    SimTime instant{-1};
    pair.sim->set_tap(
        [&](Direction d, const kuvo_quic::sim::DatagramRecord& r, std::span<const std::uint8_t>) {
          if (d != Direction::ToServer || !pair.connection().rtt().has_sample()) return;
          // Counts neighbours sent at the same instant: times of 5, 5, 5 and 6 ms give 1, 2, 3 and
          // 1, leaving longest at 3.
          burst = r.sent == instant ? burst + 1 : 1;
          instant = r.sent;
          longest = std::max(longest, burst);
        });
    ASSERT_TRUE(pair.handshake(60s));
    StreamsApp app(1, random_payload(10 << 20, 21));
    pair.client->set_app(std::ref(app));
    ASSERT_TRUE(pair.sim->run_until([&] { return app.done(); }, pair.sim->now() + 600s));
    const std::string expected = quic_peer::sha256_hex(app.payload);
    EXPECT_EQ(app.flows[0].hash->hex(), expected);
    // The server's own hash checks the upload by itself, apart from the echo.
    const quic_peer::StreamState* s = pair.server->stream(static_cast<std::int64_t>(app.flows[0].id));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->received_hash.hex(), expected);
    EXPECT_FALSE(pair.connection().close_reason());
    EXPECT_LE(longest, kuvo_quic::Pacer::kMaxBurstPackets);
    // Shows that bursts happened at all, so the upper bound above was put to the test.
    EXPECT_GT(longest, 1u);
    pair.client->set_app(nullptr);
  }
}

}  // namespace
}  // namespace kuvo_quic_test
