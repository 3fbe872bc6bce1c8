// The connection's AEAD limits against the scripted peer: our own key update at a
// lowered confidentiality limit, and the close once too many packets failed to open.
#include <gtest/gtest.h>

#include "kuvo-quic/tests/scripted_peer.h"

namespace kuvo_quic_test {
namespace {

// Tally of the 1-RTT packets in one batch, split by the key phase the peer opened them in.
// `largest` stays 0 when the batch holds none, so it means something only once a count is above
// zero.
struct OneRttSent {
  std::size_t old_phase = 0;
  std::size_t new_phase = 0;
  std::uint64_t largest = 0;
};

// A datagram can carry several packets, so the tally walks packets rather than datagrams. Other
// packet types are skipped because the key phase belongs to 1-RTT alone.
OneRttSent one_rtt_of(const std::vector<OpenedDatagram>& datagrams) {
  OneRttSent out;
  for (const auto& d : datagrams) {
    for (const auto& p : d.packets) {
      if (p.type != PacketType::OneRtt) continue;
      ++(p.next_phase ? out.new_phase : out.old_phase);
      out.largest = std::max(out.largest, p.number);
    }
  }
  return out;
}

// Stream bytes for a few packets, and what the client sends of them.
OneRttSent send_some(ScriptedPeer& peer, Connection& client, std::uint64_t stream, QuicTime now) {
  // 3000 bytes do not fit into one packet, so a single call already seals several.
  const std::vector<std::uint8_t> bytes(3000, 0x61);
  EXPECT_EQ(client.write(stream, bytes).value_or(0), bytes.size());
  return one_rtt_of(peer.drain(client, now));
}

TEST(ConnectionKeys, OurUpdateWaitsForConfirmationAndAnAckInThePhase) {
  TransportSettings settings;
  // Low enough that the first batch of stream data reaches it.
  settings.confidentiality_limit = 2;
  // The two runs differ only in whether HANDSHAKE_DONE arrives. Confirmation is thus the one thing
  // that decides whether the update happens.
  for (const bool confirmed : {false, true}) {
    SCOPED_TRACE(confirmed ? "confirmed" : "not confirmed");
    ScriptedPeer peer;
    auto client = peer.connect(kT0, ScriptedPeer::good_params(), settings);
    peer.drain(*client, kT0);
    client->handle_datagram(kT0, peer.server_flight());
    peer.drain(*client, kT0);
    ASSERT_TRUE(client->handshake_complete());
    if (confirmed) client->handle_datagram(kT0, peer.packet(PacketType::OneRtt, {HandshakeDoneFrame{}}));
    const std::uint64_t stream = *client->open_bi();
    QuicTime now = kT0 + 1ms;
    // Past the limit, but nothing of this phase acknowledged yet.
    OneRttSent sent = send_some(peer, *client, stream, now);
    // This overwrites the first tally, so the checks below look at the second batch alone, all of
    // it sent with the limit already reached.
    sent = send_some(peer, *client, stream, now);
    EXPECT_GE(sent.old_phase, 2u);
    EXPECT_EQ(sent.new_phase, 0u);
    now += 10ms;
    // The range runs from 0 to the largest number of the second batch, so it covers both batches.
    // This is the first acknowledgement of stream data sent in the current phase.
    client->handle_datagram(now, peer.packet(PacketType::OneRtt, {AckFrame{0, {{0, sent.largest}}, {}}}));
    sent = send_some(peer, *client, stream, now);
    if (confirmed) {
      EXPECT_EQ(sent.old_phase, 0u);
      EXPECT_GT(sent.new_phase, 0u);
      EXPECT_EQ(client->key_updates(), 1u);
    } else {
      // Without confirmation the client goes on with its old keys even though the limit is
      // reached, and it does not close either.
      EXPECT_GT(sent.old_phase, 0u);
      EXPECT_EQ(sent.new_phase, 0u);
      EXPECT_EQ(client->key_updates(), 0u);
    }
    EXPECT_FALSE(client->close_reason());
  }
}

TEST(ConnectionKeys, PacketsFailingToOpenPastTheIntegrityLimitEndTheConnection) {
  TransportSettings settings;
  settings.integrity_limit = 2;
  EstablishedConnection c(ScriptedPeer::good_params(), settings);
  // Flipping a bit in the last byte damages the authentication tag, so the packet is well
  // addressed but cannot be opened. Each call asks the peer for a fresh packet.
  auto spoiled = [&] {
    auto packet = c.peer.packet(PacketType::OneRtt, {PingFrame{}});
    packet.back() ^= 0x01;
    return packet;
  };
  for (int i = 0; i < 2; ++i) c.client->handle_datagram(kEstablished, spoiled());
  EXPECT_FALSE(c.client->close_reason()) << "at the limit, not past it";
  EXPECT_EQ(c.client->stats().undecryptable, 2u);
  // A good packet in between does not forgive the count.
  c.client->handle_datagram(kEstablished, c.peer.packet(PacketType::OneRtt, {PingFrame{}}));
  // The third failure: 3 is more than the limit of 2, while the two before it only reached it.
  c.client->handle_datagram(kEstablished, spoiled());
  ASSERT_TRUE(c.client->close_reason());
  EXPECT_EQ(c.client->close_reason()->code, static_cast<std::uint64_t>(TransportErrorCode::AeadLimitReached));
  // The close must also go out on the wire, in a packet the peer can still open.
  const auto sent = c.peer.drain(*c.client, kEstablished);
  const auto closes = frames_of<ConnectionCloseFrame>(sent);
  ASSERT_FALSE(closes.empty());
  EXPECT_EQ(closes[0].error_code, static_cast<std::uint64_t>(TransportErrorCode::AeadLimitReached));
}

}  // namespace
}  // namespace kuvo_quic_test
