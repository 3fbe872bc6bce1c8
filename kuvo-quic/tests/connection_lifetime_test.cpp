// How an established connection ends or stays alive: CONNECTION_CLOSE either way, the
// idle timeout, keep-alive PINGs, stateless resets, path challenges and new ids.
#include <gtest/gtest.h>

#include "kuvo-quic/tests/scripted_peer.h"

namespace kuvo_quic_test {
namespace {

// The close frame below is built from a pointer into this string and a length of 3, so the string
// has to outlive the frame.
const std::string kBye = "bye";

// After the peer's close the client drains: it stays silent and fails every stream call, yet it
// counts as closed only when a last timer has run out.
TEST(ConnectionLifetime, PeerCloseIsShownAndEndsEveryOperation) {
  EstablishedConnection c;
  const auto id = *c.client->open_bi();
  auto sent = c.deliver(
      {ConnectionCloseFrame{true, 0x101, 0, {reinterpret_cast<const std::uint8_t*>(kBye.data()), 3}}});
  EXPECT_TRUE(sent.empty());  // draining sends nothing
  ASSERT_TRUE(c.client->close_reason());
  EXPECT_EQ(*c.client->close_reason(), (CloseReason{CloseKind::Application, true, 0x101, 0, "bye"}));
  std::vector<std::uint8_t> buffer(10);
  // The stream was opened before the close and is still refused with ConnectionClosed, so callers
  // see the reason and not an unknown stream.
  EXPECT_EQ(c.client->read(id, buffer).error().kind, StreamErrorKind::ConnectionClosed);
  EXPECT_EQ(c.client->write(id, buffer).error().kind, StreamErrorKind::ConnectionClosed);
  EXPECT_EQ(c.client->open_bi().error().kind, StreamErrorKind::ConnectionClosed);
  const auto end = c.client->next_timeout();
  ASSERT_TRUE(end);
  // The draining period lasts three probe timeouts from the arrival of the close. Handling that
  // deadline is what turns draining into closed, and afterwards no timer is left.
  EXPECT_EQ(*end, kEstablished + 3 * c.client->pto_base());
  c.client->handle_timeout(*end);
  EXPECT_TRUE(c.client->is_closed());
  EXPECT_FALSE(c.client->next_timeout());
}

TEST(ConnectionLifetime, LocalCloseSendsTheApplicationCodeAndRepeatsIt) {
  EstablishedConnection c;
  c.client->close(kEstablished, 0x7, "done");
  const auto sent = c.peer.drain(*c.client, kEstablished);
  auto closes = frames_of<ConnectionCloseFrame>(sent);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_TRUE(closes[0].application);
  EXPECT_EQ(closes[0].error_code, 0x7u);
  EXPECT_EQ(std::string(closes[0].reason.begin(), closes[0].reason.end()), "done");
  // A packet arriving while closing is answered with the close again, once.
  closes = frames_of<ConnectionCloseFrame>(c.deliver({PingFrame{}}, kEstablished + 1ms));
  EXPECT_EQ(closes.size(), 1u);
  EXPECT_EQ(c.client->close_reason()->kind, CloseKind::Application);
}

// Each case sets the peer's timeout against our default of 30 s. 10000 wins because it is smaller,
// 0 means that the peer sets no limit, so ours holds, and 1 ms is lifted to the floor computed
// below.
TEST(ConnectionLifetime, IdleTimeoutIsTheSmallerOfBothSides) {
  struct Case {
    std::uint64_t peer_ms;
    std::chrono::milliseconds expected;
  };
  for (const Case& k : {Case{30000, 30000ms}, Case{10000, 10000ms}, Case{0, 30000ms}, Case{1, 1ms}}) {
    SCOPED_TRACE(k.peer_ms);
    TransportParameters params = ScriptedPeer::good_params();
    params.max_idle_timeout_ms = k.peer_ms;
    TransportSettings settings;
    // Zero turns keep-alive off. With it on, PINGs would go out during the wait and blur what is
    // being timed.
    settings.keep_alive = 0ms;
    EstablishedConnection c(params, settings);
    // The last packet came at kT0; a floor of 3 PTO applies to tiny timeouts.
    const auto expected = std::max<QuicDuration>(k.expected, 3 * c.client->pto_base());
    QuicTime t = kEstablished;
    // Other timers may fire before the idle one, so each is handled at its own deadline and
    // whatever it makes the client send is drained. When the loop stops at the close, `t` holds
    // the time of the timer that caused it.
    while (auto next = c.client->next_timeout()) {
      t = *next;
      c.client->handle_timeout(t);
      c.peer.drain(*c.client, t);
      if (c.client->close_reason()) break;
    }
    ASSERT_TRUE(c.client->close_reason());
    EXPECT_EQ(c.client->close_reason()->kind, CloseKind::IdleTimeout);
    EXPECT_EQ(t, kT0 + expected);
    // An idle timeout goes straight to closed, with no draining period as after the peer's close.
    EXPECT_TRUE(c.client->is_closed());
  }
}

// Time jumps from one client deadline to the next, so ten minutes pass without waiting. The peer
// says nothing of its own accord; it only acknowledges PINGs.
TEST(ConnectionLifetime, KeepAlivePingsHoldTheConnectionOpenForTenMinutes) {
  EstablishedConnection c;
  QuicTime t = kEstablished;
  int pings = 0;
  while (t < kT0 + 10min) {
    auto next = c.client->next_timeout();
    ASSERT_TRUE(next);
    t = *next;
    c.client->handle_timeout(t);
    for (const auto& d : c.peer.drain(*c.client, t)) {
      for (const auto& p : d.packets) {
        if (!p.has<PingFrame>()) continue;
        ++pings;
        // Receiving this ACK restarts the idle period. If the PINGs stayed unanswered, the
        // connection would time out in spite of them.
        c.client->handle_datagram(
            t + 20ms, c.peer.packet(PacketType::OneRtt, {AckFrame{0, {{p.number, p.number}}, {}}}));
      }
    }
    ASSERT_FALSE(c.client->close_reason()) << describe(*c.client->close_reason());
  }
  // 600 s ÷ 14 s gives about 42, so 40 leaves a little room for the round trips.
  EXPECT_GE(pings, 40);  // one each 14 s
}

TEST(ConnectionLifetime, StatelessResetClosesAtOnce) {
  EstablishedConnection c;
  // The datagram is sent twice, unchanged but for its last 16 bytes, so the token alone makes the
  // difference.
  std::vector<std::uint8_t> datagram(40, 0x55);
  datagram[0] = 0x47;
  // Random bytes without the token are just undecryptable.
  c.client->handle_datagram(kEstablished, datagram);
  EXPECT_FALSE(c.client->close_reason());
  // The client learned this token from the server's transport parameters during the handshake.
  const auto token = *ScriptedPeer::good_params().stateless_reset_token;
  std::copy(token.begin(), token.end(), datagram.end() - 16);
  c.client->handle_datagram(kEstablished, datagram);
  ASSERT_TRUE(c.client->close_reason());
  EXPECT_EQ(c.client->close_reason()->kind, CloseKind::StatelessReset);
  // The peer has lost its state, so not even a CONNECTION_CLOSE is sent back.
  EXPECT_TRUE(c.peer.drain(*c.client, kEstablished).empty());
}

TEST(ConnectionLifetime, PathChallengeIsAnsweredWithItsData) {
  EstablishedConnection c;
  const PathData data{1, 2, 3, 4, 5, 6, 7, 8};
  auto responses = frames_of<PathResponseFrame>(c.deliver({PathChallengeFrame{data}}));
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].data, data);
}

TEST(ConnectionLifetime, RetirePriorToSwitchesToANewIdAndRetiresTheOld) {
  EstablishedConnection c;
  const auto next = cid("nextnext");
  // The frame carries sequence 1 and retire-prior-to 1. Every id with a sequence below 1 has to
  // go, which is the handshake's id with sequence 0.
  auto sent = c.deliver({NewConnectionIdFrame{1, 1, next, StatelessResetToken{}}});
  auto retired = frames_of<RetireConnectionIdFrame>(sent);
  ASSERT_EQ(retired.size(), 1u);
  EXPECT_EQ(retired[0].sequence, 0u);
  // The switch takes effect at once: even the packet that retires the old id is addressed to the
  // new one.
  for (const auto& d : sent)
    for (const auto& p : d.packets) EXPECT_EQ(p.destination, next);
  // More ids than we allow is an error.
  c.deliver({NewConnectionIdFrame{2, 0, cid("id2id2id"), {}}, NewConnectionIdFrame{3, 0, cid("id3id3id"), {}},
             NewConnectionIdFrame{4, 0, cid("id4id4id"), {}},
             NewConnectionIdFrame{5, 0, cid("id5id5id"), {}}});
  // Id 1 is still in use, so ids 2 to 5 make five active ones. None of these frames asks for a
  // retirement that would make room.
  ASSERT_TRUE(c.client->close_reason());
  EXPECT_EQ(c.client->close_reason()->code,
            static_cast<std::uint64_t>(TransportErrorCode::ConnectionIdLimitError));
}

TEST(ConnectionLifetime, FollowsThePeersKeyUpdate) {
  EstablishedConnection c;
  // The first PING arrives in the old phase and leaves an ACK pending. The second, in the new
  // phase, makes two packets to acknowledge, so the client answers without waiting for its ACK
  // delay.
  auto sent = c.deliver({PingFrame{}}, kEstablished);
  c.client->handle_datagram(kEstablished,
                            c.peer.packet(PacketType::OneRtt, {PingFrame{}}, std::nullopt, true));
  sent = c.peer.drain(*c.client, kEstablished);
  ASSERT_FALSE(sent.empty());
  // The client answers in the new phase with the new keys.
  EXPECT_TRUE(sent[0].packets[0].next_phase);
  EXPECT_FALSE(c.client->close_reason());
  // The packet in the new phase was opened with the next keys and not counted as a failure.
  EXPECT_EQ(c.client->stats().undecryptable, 0u);
}

}  // namespace
}  // namespace kuvo_quic_test
