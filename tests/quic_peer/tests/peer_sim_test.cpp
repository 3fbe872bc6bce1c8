// The test peer and the simulator, proven against a small ngtcp2 client: handshake,
// echo, each switch, and recovery over a lossy link; and the link itself with
// scripted nodes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "kuvo-quic/tests/sim/simulator.h"
#include "tests/quic_peer/peer_server.h"
#include "tests/quic_peer/tests/test_client.h"

namespace quic_peer {
namespace {

using kuvo_quic::sim::Direction;
using kuvo_quic::sim::Fate;
using kuvo_quic::sim::LinkConfig;
using kuvo_quic::sim::LinkDirection;
using kuvo_quic::sim::Simulator;
using namespace std::chrono_literals;

// Made once, on first use, so that the server's certificate and the client's root are the same
// one. If making it fails, the failure is recorded and the PEM texts are empty.
const PeerIdentity& identity() {
  static const PeerIdentity made = [] {
    auto identity = make_test_identity();
    EXPECT_TRUE(identity) << identity.error().text;
    return identity.value_or(PeerIdentity{});
  }();
  return made;
}

// The same seed gives the same bytes, so a failing transfer can be repeated.
std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::uint8_t> out(size);
  for (auto& byte : out) byte = static_cast<std::uint8_t>(random());
  return out;
}

// A peer, a client and the simulator between them; the peer's events are kept.
struct Pair {
  // ASSERT cannot be used in a constructor, so a failure is thrown, which GoogleTest reports as a
  // failed test. The log callback holds `this`, so a Pair must stay where it was built.
  explicit Pair(PeerOptions options = {}, LinkConfig link = {}, TestClientOptions client_options = {}) {
    auto made_server = PeerServer::create(identity(), std::move(options),
                                          [this](const std::string& line) { events.push_back(line); });
    auto made_client = TestClient::create(identity().cert_pem, client_options, {});
    if (!made_server || !made_client) throw std::runtime_error("peer or client not made");
    server = std::move(*made_server);
    client = std::move(*made_client);
    sim = std::make_unique<Simulator>(*client, *server, std::move(link));
  }
  // `limit` is a point in simulated time here, while exchange adds its limit to the current time.
  bool handshake(kuvo_quic::sim::SimTime limit = 5s) {
    return sim->run_until([&] { return client->handshake_completed() && server->handshake_completed(); },
                          limit);
  }
  // Sends `bytes` on a new stream with its end; true when the answer's end arrived.
  bool exchange(std::int64_t& id, std::span<const std::uint8_t> bytes, kuvo_quic::sim::SimTime limit = 60s) {
    // `id` is set once the stream is open, even if the answer then does not come in time.
    auto opened = client->open_bidi();
    if (!opened) return false;
    id = *opened;
    client->send(id, bytes, true);
    return sim->run_until([&] { return client->stream(id)->fin_received; }, sim->now() + limit);
  }
  // Compares the parsed field, so the same word elsewhere in a line does not count.
  bool logged(const std::string& event) const {
    return std::any_of(events.begin(), events.end(), [&](const std::string& line) {
      return nlohmann::json::parse(line).value("event", "") == event;
    });
  }

  // Members are destroyed in reverse order: the simulator goes before the nodes it drives, and the
  // events outlive the server that adds to them.
  std::vector<std::string> events;
  std::unique_ptr<PeerServer> server;
  std::unique_ptr<TestClient> client;
  std::unique_ptr<Simulator> sim;
};

TEST(QuicPeer, HandshakeReachesH3AndLogsOneJsonLinePerEvent) {
  Pair pair;
  ASSERT_TRUE(pair.handshake());
  EXPECT_EQ(pair.client->alpn(), "h3");
  EXPECT_EQ(pair.server->alpn(), "h3");
  EXPECT_TRUE(pair.logged("accepted"));
  EXPECT_TRUE(pair.logged("handshake_completed"));
  for (const auto& line : pair.events) {
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_TRUE(nlohmann::json::parse(line).contains("t_ms")) << line;
  }
}

TEST(QuicPeer, TestIdentityIsRefusedUnderAnotherName) {
  // The client trusts only the identity it was given: another certificate fails.
  auto other = make_test_identity();
  ASSERT_TRUE(other);
  // Both certificates carry the same name and address, so it is the client's different root that
  // makes the handshake fail.
  auto server = PeerServer::create(identity(), {}, {});
  auto client = TestClient::create(other->cert_pem, {}, {});
  ASSERT_TRUE(server && client);
  Simulator sim(**client, **server);
  sim.run_until([&] { return (*client)->closed(); }, 10s);
  EXPECT_FALSE((*client)->handshake_completed());
  ASSERT_TRUE((*client)->closed());
}

TEST(QuicPeer, EchoReturnsEveryByteWithTheEnd) {
  Pair pair;
  ASSERT_TRUE(pair.handshake());
  const auto bytes = random_bytes(300 * 1024, 1);
  std::int64_t id = -1;
  ASSERT_TRUE(pair.exchange(id, bytes));
  const StreamState& s = *pair.client->stream(id);
  EXPECT_EQ(s.received, bytes.size());
  EXPECT_EQ(s.received_hash.hex(), sha256_hex(bytes));
  EXPECT_TRUE(pair.logged("stream_fin"));
}

TEST(QuicPeer, TenMebibytesEchoOnOneStreamAndOnAHundred) {
  for (const std::size_t streams : {std::size_t{1}, std::size_t{100}}) {
    Pair pair;
    ASSERT_TRUE(pair.handshake());
    // The total is split evenly: one stream carries 10485760 bytes, a hundred carry 104857 each,
    // and the division leaves out 60 bytes.
    const std::size_t each = 10 * 1024 * 1024 / streams;
    std::vector<std::int64_t> ids;
    std::vector<std::string> digests;
    for (std::size_t i = 0; i < streams; ++i) {
      auto id = pair.client->open_bidi();
      ASSERT_TRUE(id) << i;
      // A seed per stream gives each its own digest, so bytes delivered on the wrong stream are
      // noticed.
      const auto bytes = random_bytes(each, 100 + i);
      pair.client->send(*id, bytes, true);
      ids.push_back(*id);
      digests.push_back(sha256_hex(bytes));
    }
    ASSERT_TRUE(pair.sim->run_until(
        [&] {
          return std::all_of(ids.begin(), ids.end(),
                             [&](auto id) { return pair.client->stream(id)->fin_received; });
        },
        300s))
        << streams;
    // The server's hash checks the way there, the client's the way there and back.
    for (std::size_t i = 0; i < streams; ++i) {
      EXPECT_EQ(pair.client->stream(ids[i])->received_hash.hex(), digests[i]);
      EXPECT_EQ(pair.server->stream(ids[i])->received_hash.hex(), digests[i]);
    }
  }
}

// Losses a handshake must survive: the client's first Initial, the server's first
// flight (Initial and Handshake), a later stream packet each way.
struct LossCase {
  const char* name;
  // Positions of the datagrams to drop in this direction, counted from 0.
  std::vector<std::size_t> to_server;
  std::vector<std::size_t> to_client;
};

void PrintTo(const LossCase& loss, std::ostream* out) { *out << loss.name; }

class QuicPeerLoss : public ::testing::TestWithParam<LossCase> {};

TEST_P(QuicPeerLoss, RecoversAndEchoes) {
  LinkConfig link;
  link.to_server.drop = GetParam().to_server;
  link.to_client.drop = GetParam().to_client;
  Pair pair({}, link);
  ASSERT_TRUE(pair.handshake(10s));
  const auto bytes = random_bytes(64 * 1024, 2);
  std::int64_t id = -1;
  ASSERT_TRUE(pair.exchange(id, bytes));
  EXPECT_EQ(pair.client->stream(id)->received_hash.hex(), sha256_hex(bytes));
  // Proves that the listed datagrams were really sent and dropped. For stream_packets, {8} and {9}
  // give 2, which needs at least nine datagrams to the server and ten to the client.
  const std::size_t dropped = GetParam().to_server.size() + GetParam().to_client.size();
  EXPECT_EQ(pair.sim->counters(Direction::ToServer).dropped + pair.sim->counters(Direction::ToClient).dropped,
            dropped);
}

// Each name becomes part of a test's name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Drops, QuicPeerLoss,
                         ::testing::Values(LossCase{"first_initial", {0}, {}},
                                           LossCase{"server_flight", {}, {0, 1}},
                                           LossCase{"stream_packets", {8}, {9}}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(QuicPeer, IdleConnectionClosesAtThirtyVirtualSeconds) {
  Pair pair;
  ASSERT_TRUE(pair.handshake());
  const auto handshake_done = pair.sim->now();
  ASSERT_TRUE(pair.sim->run_until([&] { return pair.client->closed() && pair.server->closed(); }, 120s));
  EXPECT_EQ(pair.client->close_info()->kind, CloseKind::Idle);
  EXPECT_EQ(pair.server->close_info()->kind, CloseKind::Idle);
  // The idle time counts from the last packet activity, not from the moment both handshakes were
  // seen complete, hence a second of room on each side.
  EXPECT_GE(pair.sim->now() - handshake_done, 29s);
  EXPECT_LE(pair.sim->now() - handshake_done, 31s);
}

TEST(QuicPeer, ClosesWithApplicationCodeAndReasonAfterTheSetTime) {
  PeerOptions options;
  options.close_after = 200ms;
  options.close_code = 0x101;
  options.close_reason = "bye";
  Pair pair(options);
  ASSERT_TRUE(pair.handshake());
  const auto handshake_done = pair.sim->now();
  ASSERT_TRUE(pair.sim->run_until([&] { return pair.client->closed(); }, 5s));
  const CloseInfo& info = *pair.client->close_info();
  EXPECT_EQ(info.kind, CloseKind::PeerClose);
  // Application and transport closes have separate code spaces, so the code means little without
  // this flag.
  EXPECT_TRUE(info.application);
  EXPECT_EQ(info.code, 0x101u);
  EXPECT_EQ(info.reason, "bye");
  EXPECT_GE(pair.sim->now() - handshake_done, 200ms);
}

TEST(QuicPeer, StatelessResetEndsTheClientsConnection) {
  PeerOptions options;
  options.reset_after = 100ms;
  Pair pair(options);
  ASSERT_TRUE(pair.handshake());
  // Twice the 100 ms of reset_after, so the peer has forgotten the connection while the client
  // still holds it open.
  pair.sim->run_for(200ms);
  // The next client packet meets a peer without the connection.
  auto id = pair.client->open_bidi();
  ASSERT_TRUE(id);
  // A stateless reset answers a packet, so the client has to send something first.
  pair.client->send(*id, random_bytes(100, 3), true);
  ASSERT_TRUE(pair.sim->run_until([&] { return pair.client->closed(); }, 5s));
  EXPECT_EQ(pair.client->close_info()->kind, CloseKind::StatelessReset);
  EXPECT_TRUE(pair.logged("stateless_reset_sent"));
}

TEST(QuicPeer, SourceSendsTheSetBytesOnEachClientStream) {
  PeerOptions options;
  options.app = PeerApp::Source;
  options.source_bytes = 1024 * 1024 + 7;
  Pair pair(options);
  ASSERT_TRUE(pair.handshake());
  std::int64_t first = -1;
  std::int64_t second = -1;
  ASSERT_TRUE(pair.exchange(first, random_bytes(10, 4)));
  // No bytes, only the stream's end: the peer still sends its full amount.
  ASSERT_TRUE(pair.exchange(second, {}));
  std::vector<std::uint8_t> expected(options.source_bytes);
  // The pattern starts at offset 0 on each stream, so one expected hash serves both.
  fill_source_bytes(0, expected);
  for (const std::int64_t id : {first, second}) {
    EXPECT_EQ(pair.client->stream(id)->received, options.source_bytes);
    EXPECT_EQ(pair.client->stream(id)->received_hash.hex(), sha256_hex(expected));
  }
}

TEST(QuicPeer, SinkCountsAndAnswersNothing) {
  PeerOptions options;
  options.app = PeerApp::Sink;
  Pair pair(options);
  ASSERT_TRUE(pair.handshake());
  auto id = pair.client->open_bidi();
  ASSERT_TRUE(id);
  const auto bytes = random_bytes(50000, 5);
  pair.client->send(*id, bytes, true);
  // The stream is null until the server has seen it, so the pointer is tested first.
  ASSERT_TRUE(pair.sim->run_until(
      [&] { return pair.server->stream(*id) && pair.server->stream(*id)->fin_received; }, 10s));
  EXPECT_EQ(pair.server->stream(*id)->received_hash.hex(), sha256_hex(bytes));
  // Gives an unwanted answer time to arrive; checked at once, zero received bytes would prove
  // little.
  pair.sim->run_for(1s);
  EXPECT_EQ(pair.client->stream(*id)->received, 0u);
}

TEST(QuicPeer, OpensItsOwnUniStreamsStartingWithAZeroByte) {
  PeerOptions options;
  options.uni_streams = 2;
  options.uni_bytes = 5;
  Pair pair(options);
  ASSERT_TRUE(pair.handshake());
  ASSERT_TRUE(pair.sim->run_until(
      [&] {
        // Unidirectional streams opened by a server have 3 in the low two bits of their id and the
        // index above: 4*0+3 is 3, and 4*1+3 is 7.
        const StreamState* a = pair.client->stream(3);
        const StreamState* b = pair.client->stream(7);
        return a && b && a->received == 5 && b->received == 5;
      },
      5s));
}

TEST(QuicPeer, StreamLimitHoldsTheThirdOpenUntilAStreamEnds) {
  PeerOptions options;
  options.max_streams_bidi = 2;
  Pair pair(options);
  ASSERT_TRUE(pair.handshake());
  std::int64_t first = -1;
  ASSERT_TRUE(pair.exchange(first, random_bytes(10, 8)));
  auto second = pair.client->open_bidi();
  ASSERT_TRUE(second);
  // The limit counts streams opened so far, not those still running. `second` took the last of
  // two, and the exchange stopped as soon as the answer's end arrived, before a new grant reached
  // the client.
  EXPECT_FALSE(pair.client->open_bidi());
  // The first stream is done both ways: the peer gives room for one more.
  EXPECT_TRUE(
      pair.sim->run_until([&] { return pair.client->open_bidi().has_value(); }, pair.sim->now() + 5s));
}

TEST(QuicPeer, AWrongOriginalDestinationIdIsATransportParameterError) {
  PeerOptions options;
  // The client compares this id with the one it chose for its first Initial and must give up the
  // connection when they differ.
  options.wrong_original_dcid = true;
  Pair pair(options);
  ASSERT_TRUE(pair.sim->run_until([&] { return pair.client->closed(); }, 5s));
  EXPECT_FALSE(pair.client->handshake_completed());
  EXPECT_EQ(pair.client->close_info()->kind, CloseKind::Error);
  EXPECT_EQ(pair.client->close_info()->code, 0x08u);  // TRANSPORT_PARAMETER_ERROR
}

TEST(QuicPeer, ResetAndStopSendingReachTheOtherSide) {
  Pair pair;
  ASSERT_TRUE(pair.handshake());
  auto id = pair.client->open_bidi();
  ASSERT_TRUE(id);
  // Sent without the end, so the client's sending side is still open when the server asks it to
  // stop.
  pair.client->send(*id, random_bytes(1000, 9), false);
  ASSERT_TRUE(pair.sim->run_until([&] { return pair.server->stream(*id) != nullptr; }, 5s));
  pair.server->reset_stream(*id, 0x11);
  pair.server->stop_sending(*id, 0x22);
  // The client takes the reset, and answers STOP_SENDING with a reset of its own that
  // carries the same code.
  ASSERT_TRUE(pair.sim->run_until(
      [&] { return pair.client->stream(*id)->reset_code && pair.server->stream(*id)->reset_code; }, 5s));
  EXPECT_EQ(*pair.client->stream(*id)->reset_code, 0x11u);
  EXPECT_EQ(*pair.server->stream(*id)->reset_code, 0x22u);
}

TEST(QuicPeer, SmallWindowsStillCarryTheWholeTransfer) {
  PeerOptions options;
  // 1 MiB is sixteen times this window, so the transfer can finish only if the stream and
  // connection limits are raised again as data is consumed.
  options.stream_window = 64 * 1024;
  options.connection_window = 64 * 1024;
  Pair pair(options);
  ASSERT_TRUE(pair.handshake());
  const auto bytes = random_bytes(1024 * 1024, 6);
  std::int64_t id = -1;
  ASSERT_TRUE(pair.exchange(id, bytes));
  EXPECT_EQ(pair.client->stream(id)->received_hash.hex(), sha256_hex(bytes));
}

TEST(QuicPeer, EchoSurvivesRandomLossReorderingAndDuplication) {
  LinkConfig link;
  for (LinkDirection* d : {&link.to_server, &link.to_client}) {
    d->loss_rate = 0.05;
    d->reorder_rate = 0.1;
    d->duplicate_rate = 0.05;
  }
  // Fixes the link's random draws, so they do not change from run to run.
  link.seed = 42;
  Pair pair({}, link);
  ASSERT_TRUE(pair.handshake(20s));
  const auto bytes = random_bytes(200 * 1024, 7);
  std::int64_t id = -1;
  ASSERT_TRUE(pair.exchange(id, bytes, 120s));
  EXPECT_EQ(pair.client->stream(id)->received_hash.hex(), sha256_hex(bytes));
  const auto& up = pair.sim->counters(Direction::ToServer);
  // Shows that the link really did disturb the traffic; a clean run would prove nothing about
  // recovery.
  EXPECT_GT(up.dropped, 0u);
  EXPECT_GT(up.duplicated, 0u);
}

TEST(QuicPeer, EveryClientDatagramWithAnInitialIsPadded) {
  Pair pair;
  std::vector<std::size_t> initial_sizes;
  // Set before the handshake, which is when Initials are sent. The mask 0xb0 ignores the fixed bit
  // 0x40: a first byte of 0xc3 gives 0x80 and counts, a Handshake packet's 0xe3 gives 0xa0, and a
  // short header's 0x43 gives 0.
  pair.sim->set_tap([&](Direction direction, const auto& record, std::span<const std::uint8_t> bytes) {
    // Long header, type Initial (bits 0x30 clear).
    if (direction == Direction::ToServer && (bytes[0] & 0xb0) == 0x80) initial_sizes.push_back(record.size);
  });
  ASSERT_TRUE(pair.handshake());
  ASSERT_FALSE(initial_sizes.empty());
  // QUIC requires at least 1200 bytes in a client datagram that carries an Initial.
  for (std::size_t size : initial_sizes) EXPECT_GE(size, 1200u);
}

// The link on its own, with nodes that send what the test scripts and keep arrivals.
class ScriptedNode : public kuvo_quic::sim::SimNode {
 public:
  void handle_datagram(kuvo_quic::sim::SimTime now, std::span<const std::uint8_t> datagram) override {
    arrivals.emplace_back(now, datagram[0]);
  }
  // Returning 0 says that nothing is waiting. Only the first byte is written, as a tag to
  // recognise the datagram by; the other bytes of the buffer stay as they are.
  std::size_t poll_transmit(kuvo_quic::sim::SimTime, std::span<std::uint8_t> buffer) override {
    if (outgoing.empty()) return 0;
    const std::size_t size = outgoing.front().second;
    buffer[0] = outgoing.front().first;
    outgoing.erase(outgoing.begin());
    return size;
  }
  std::optional<kuvo_quic::sim::SimTime> next_timeout() const override { return timer; }
  void handle_timeout(kuvo_quic::sim::SimTime) override {
    // The timer has to be cleared, or the same expired time would be reported as due again.
    timer.reset();
    ++timeouts;
  }

  std::vector<std::pair<std::uint8_t, std::size_t>> outgoing;  // first byte, size
  std::vector<std::pair<kuvo_quic::sim::SimTime, std::uint8_t>> arrivals;
  std::optional<kuvo_quic::sim::SimTime> timer;
  int timeouts = 0;
};

TEST(Simulator, DelaysAndDropsByIndex) {
  ScriptedNode client;
  ScriptedNode server;
  client.outgoing = {{0, 100}, {1, 100}, {2, 100}};
  LinkConfig link;
  // All three are ready at time 0 and nothing spaces them out, so both survivors arrive at exactly
  // 25 ms.
  link.to_server.delay = 25ms;
  link.to_server.drop = {1};
  Simulator sim(client, server, link);
  sim.run_for(1s);
  ASSERT_EQ(server.arrivals.size(), 2u);
  EXPECT_EQ(server.arrivals[0], std::make_pair(kuvo_quic::sim::SimTime(25ms), std::uint8_t{0}));
  EXPECT_EQ(server.arrivals[1], std::make_pair(kuvo_quic::sim::SimTime(25ms), std::uint8_t{2}));
  const auto& counters = sim.counters(Direction::ToServer);
  // A dropped datagram still counts as sent: 3 datagrams and 300 bytes, though two arrive.
  EXPECT_EQ(counters.datagrams, 3u);
  EXPECT_EQ(counters.bytes, 300u);
  EXPECT_EQ(counters.records[1].fate, Fate::Dropped);
  // The clock goes on to the full second, although the last arrival was at 25 ms.
  EXPECT_EQ(sim.now(), kuvo_quic::sim::SimTime(1s));
}

TEST(Simulator, RateSerialisesAndTheQueueDropsAtItsTail) {
  ScriptedNode client;
  ScriptedNode server;
  for (std::uint8_t i = 0; i < 4; ++i) client.outgoing.emplace_back(i, 1000);
  LinkConfig link;
  link.to_server.delay = 0ms;
  link.to_server.rate_bps = 8'000'000;  // 1 ms per 1000 bytes
  // All four are offered at time 0 and three fill the 3000 bytes, so the fourth is dropped. The
  // datagram being sent counts against the queue too; otherwise the fourth would fit.
  link.to_server.queue_bytes = 3000;
  Simulator sim(client, server, link);
  sim.run_for(1s);
  ASSERT_EQ(server.arrivals.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(server.arrivals[i].first, kuvo_quic::sim::SimTime(std::chrono::milliseconds(i + 1)));
  }
  EXPECT_EQ(sim.counters(Direction::ToServer).records[3].fate, Fate::QueueFull);
}

TEST(Simulator, ALongTimerCostsOneStepAndTheLimitEndsTheRun) {
  ScriptedNode client;
  ScriptedNode server;
  client.timer = kuvo_quic::sim::SimTime(30s);
  Simulator sim(client, server);
  EXPECT_TRUE(sim.run_until([&] { return client.timeouts == 1; }, 60s));
  EXPECT_EQ(sim.now(), kuvo_quic::sim::SimTime(30s));
  client.timer = kuvo_quic::sim::SimTime(100s);
  // The limit is a point in simulated time: the clock stands at 30 s, so this run covers 30 s more
  // and ends before the timer at 100 s.
  EXPECT_FALSE(sim.run_until([&] { return client.timeouts == 2; }, 60s));
  EXPECT_EQ(sim.now(), kuvo_quic::sim::SimTime(60s));
}

TEST(Simulator, InjectedDatagramsArriveUncounted) {
  ScriptedNode client;
  ScriptedNode server;
  Simulator sim(client, server);
  const std::vector<std::uint8_t> forged{0x42};
  // Arrives at 3 ms with no link delay added. The counter stays at 0 because the server itself
  // sent nothing.
  sim.inject(Direction::ToClient, forged, 3ms);
  sim.run_for(1s);
  ASSERT_EQ(client.arrivals.size(), 1u);
  EXPECT_EQ(client.arrivals[0], std::make_pair(kuvo_quic::sim::SimTime(3ms), std::uint8_t{0x42}));
  EXPECT_EQ(sim.counters(Direction::ToClient).datagrams, 0u);
}

TEST(Simulator, SameSeedSameFates) {
  // Each call builds its nodes and link anew, so only the seed can make two results differ.
  auto fates = [](std::uint64_t seed) {
    ScriptedNode client;
    ScriptedNode server;
    // With 200 datagrams, two seeds are very unlikely to give the same fate at every position.
    for (int i = 0; i < 200; ++i) client.outgoing.emplace_back(static_cast<std::uint8_t>(i), 50);
    LinkConfig link;
    link.seed = seed;
    link.to_server.loss_rate = 0.3;
    link.to_server.duplicate_rate = 0.2;
    Simulator sim(client, server, link);
    sim.run_for(1s);
    std::vector<Fate> out;
    for (const auto& r : sim.counters(Direction::ToServer).records) out.push_back(r.fate);
    return out;
  };
  EXPECT_EQ(fates(5), fates(5));
  EXPECT_NE(fates(5), fates(6));
}

TEST(Simulator, ReorderingLetsLaterDatagramsOvertake) {
  ScriptedNode client;
  ScriptedNode server;
  for (int i = 0; i < 50; ++i) client.outgoing.emplace_back(static_cast<std::uint8_t>(i), 50);
  LinkConfig link;
  link.to_server.reorder_rate = 0.3;
  Simulator sim(client, server, link);
  sim.run_for(1s);
  // Reordering holds datagrams back but loses none.
  ASSERT_EQ(server.arrivals.size(), 50u);
  // Tags rise in sending order, so arrivals that are not sorted by tag mean at least one datagram
  // overtook another.
  EXPECT_FALSE(std::is_sorted(server.arrivals.begin(), server.arrivals.end(),
                              [](const auto& a, const auto& b) { return a.second < b.second; }));
}

}  // namespace
}  // namespace quic_peer
