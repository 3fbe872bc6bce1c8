// The connection's handshake against the scripted peer: the first flight, keys taken
// and dropped by level, the connection-id parameters, and the probes that keep a lossy
// handshake going.
#include <gtest/gtest.h>

#include "kuvo-quic/tests/scripted_peer.h"
#include "kuvo-quic/tests/test_hex.h"

namespace kuvo_quic_test {
namespace {

constexpr QuicTime kStart = kT0;

std::string crypto_text(const std::vector<CryptoFrame>& frames) {
  std::string out;
  for (const auto& f : frames) out.append(f.data.begin(), f.data.end());
  return out;
}

TEST(ConnectionHandshake, FirstFlightIsOnePaddedInitialWithTheClientHello) {
  ScriptedPeer peer;
  auto client = peer.connect(kStart);
  auto sent = peer.drain(*client, kStart);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_GE(sent[0].size, 1200u);
  EXPECT_LE(sent[0].size, 1200u);
  ASSERT_EQ(sent[0].packets.size(), 1u);
  EXPECT_EQ(sent[0].packets[0].type, PacketType::Initial);
  EXPECT_EQ(crypto_text(sent[0].all<CryptoFrame>()), kClientHello);
  EXPECT_FALSE(client->close_reason());
}

TEST(ConnectionHandshake, CompletesWithH3AndDropsKeysByLevel) {
  ScriptedPeer peer;
  auto client = peer.connect(kStart);
  peer.drain(*client, kStart);
  client->handle_datagram(kStart, peer.server_flight());
  ASSERT_TRUE(client->handshake_complete());
  EXPECT_EQ(client->alpn(), bytes_of("h3"));
  auto sent = peer.drain(*client, kStart);
  ASSERT_EQ(sent.size(), 1u);
  // The Initial ACK rides with the Handshake packet carrying our Finished, and the
  // datagram is padded because it carries an Initial.
  EXPECT_TRUE(sent[0].has_type(PacketType::Initial));
  EXPECT_TRUE(sent[0].has_type(PacketType::Handshake));
  EXPECT_GE(sent[0].size, 1200u);
  EXPECT_EQ(crypto_text(sent[0].all<CryptoFrame>()), kClientFinished);

  // Initial keys went with the first Handshake packet: a late server Initial is ignored.
  const auto dropped = client->stats().dropped_level_packets;
  client->handle_datagram(kStart, peer.packet(PacketType::Initial, {PingFrame{}}));
  EXPECT_EQ(client->stats().dropped_level_packets, dropped + 1);
  EXPECT_TRUE(peer.drain(*client, kStart).empty());

  // HANDSHAKE_DONE confirms; Handshake packets are ignored from then on.
  client->handle_datagram(kStart, peer.packet(PacketType::OneRtt, {HandshakeDoneFrame{}}));
  EXPECT_TRUE(client->handshake_confirmed());
  client->handle_datagram(kStart, peer.packet(PacketType::Handshake, {PingFrame{}}));
  EXPECT_EQ(client->stats().dropped_level_packets, dropped + 2);
  EXPECT_FALSE(client->close_reason());
}

TEST(ConnectionHandshake, ConnectionIdParametersAreChecked) {
  struct Case {
    const char* name;
    void (*spoil)(TransportParameters&);
  };
  const Case cases[] = {
      {"wrong original id",
       [](TransportParameters& p) { p.original_destination_connection_id = cid("other"); }},
      {"no original id", [](TransportParameters& p) { p.original_destination_connection_id.reset(); }},
      {"wrong source id", [](TransportParameters& p) { p.initial_source_connection_id = cid("other"); }},
      {"retry id without Retry", [](TransportParameters& p) { p.retry_source_connection_id = cid("retry"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    TransportParameters params = ScriptedPeer::good_params();
    c.spoil(params);
    auto client = peer.connect(kStart, params);
    peer.drain(*client, kStart);
    client->handle_datagram(
        kStart, ScriptedPeer::coalesce(
                    {peer.packet(PacketType::Initial, {ScriptedPeer::crypto(0, kServerHello)}),
                     peer.packet(PacketType::Handshake, {ScriptedPeer::crypto(0, kServerFinished)})}));
    ASSERT_TRUE(client->close_reason());
    EXPECT_EQ(client->close_reason()->kind, CloseKind::Transport);
    EXPECT_EQ(client->close_reason()->code,
              static_cast<std::uint64_t>(TransportErrorCode::TransportParameterError));
    EXPECT_FALSE(client->close_reason()->by_peer);
    // The close goes out: 0x1c with the code, in the spaces the server can read.
    auto sent = peer.drain(*client, kStart);
    auto closes = frames_of<ConnectionCloseFrame>(sent);
    ASSERT_FALSE(closes.empty());
    EXPECT_EQ(closes[0].error_code, static_cast<std::uint64_t>(TransportErrorCode::TransportParameterError));
  }
}

TEST(ConnectionHandshake, LostFirstInitialIsSentAgainOnProbeTimeout) {
  ScriptedPeer peer;
  auto client = peer.connect(kStart);
  peer.drain(*client, kStart);  // lost on the way
  const auto deadline = client->next_timeout();
  ASSERT_TRUE(deadline);
  EXPECT_EQ(*deadline, kStart + client->pto_base());
  client->handle_timeout(*deadline);
  auto sent = peer.drain(*client, *deadline);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(crypto_text(frames_of<CryptoFrame>(sent)).substr(0, kClientHello.size()), kClientHello);
  for (const auto& d : sent) EXPECT_GE(d.size, 1200u);
  // The second probe backs off to twice the first.
  const auto second = client->next_timeout();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second - *deadline, 2 * client->pto_base());
}

TEST(ConnectionHandshake, LostServerHandshakeFlightIsProbedFromTheClient) {
  // The server's Initial arrived and acknowledged ours; its Handshake flight was lost.
  // The client has nothing in flight but must keep a probe armed (anti-deadlock).
  ScriptedPeer peer;
  auto client = peer.connect(kStart);
  peer.drain(*client, kStart);
  const QuicTime t1 = kStart + 10ms;
  client->handle_datagram(t1, peer.packet(PacketType::Initial, {AckFrame{0, {{0, 0}}, {}},
                                                                ScriptedPeer::crypto(0, kServerHello)}));
  peer.drain(*client, t1);  // the Initial ACK, not ack-eliciting
  const auto deadline = client->next_timeout();
  ASSERT_TRUE(deadline);
  client->handle_timeout(*deadline);
  auto sent = peer.drain(*client, *deadline);
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(sent[0].has_type(PacketType::Handshake));
  EXPECT_FALSE(sent[0].all<PingFrame>().empty());
  // The server sends its flight again and the handshake completes.
  client->handle_datagram(*deadline,
                          peer.packet(PacketType::Handshake, {ScriptedPeer::crypto(0, kServerFinished)}));
  EXPECT_TRUE(client->handshake_complete());
}

TEST(ConnectionHandshake, LostClientFinishedIsRetransmittedAsCrypto) {
  ScriptedPeer peer;
  auto client = peer.connect(kStart);
  peer.drain(*client, kStart);
  client->handle_datagram(kStart, peer.server_flight());
  peer.drain(*client, kStart);  // the Finished is lost
  const auto deadline = client->next_timeout();
  ASSERT_TRUE(deadline);
  client->handle_timeout(*deadline);
  auto sent = peer.drain(*client, *deadline);
  EXPECT_EQ(crypto_text(frames_of<CryptoFrame>(sent)).substr(0, kClientFinished.size()), kClientFinished);
}

TEST(ConnectionHandshake, CryptoOutOfOrderIsReassembled) {
  ScriptedPeer peer;
  auto client = peer.connect(kStart);
  peer.drain(*client, kStart);
  const std::string tail = kServerHello.substr(6);
  const std::string head = kServerHello.substr(0, 6);
  client->handle_datagram(kStart, peer.packet(PacketType::Initial, {ScriptedPeer::crypto(6, tail)}));
  client->handle_datagram(kStart, peer.packet(PacketType::Initial, {ScriptedPeer::crypto(0, head)}));
  client->handle_datagram(kStart,
                          peer.packet(PacketType::Handshake, {ScriptedPeer::crypto(0, kServerFinished)}));
  EXPECT_TRUE(client->handshake_complete());
}

TEST(ConnectionHandshake, OneRetryIsTakenAndItsTokenEchoed) {
  // RFC 9001 Appendix A.4: the Retry answering destination 8394c8f03e515708 with an
  // empty source id, from f067a5502a4262b5, token "token".
  const auto original = *ConnectionId::from(from_hex("8394c8f03e515708"));
  const auto retry_source = *ConnectionId::from(from_hex("f067a5502a4262b5"));
  const auto retry = from_hex("ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba");
  auto spoiled = retry;
  spoiled.back() ^= 1;
  TransportParameters params = ScriptedPeer::good_params();
  params.original_destination_connection_id = original;
  Connection client(std::make_unique<ScriptedSession>(params), ConnectionIds{original, ConnectionId{}}, {},
                    kStart);
  ScriptedPeer peer;
  peer.use_initial_keys(original);
  peer.drain(client, kStart);
  client.handle_datagram(kStart, spoiled);  // a bad tag: ignored
  EXPECT_TRUE(peer.drain(client, kStart).empty());
  client.handle_datagram(kStart, retry);
  client.handle_datagram(kStart, retry);  // a second one: ignored
  peer.use_initial_keys(retry_source);
  auto sent = peer.drain(client, kStart);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_GE(sent[0].size, 1200u);
  const OpenedPacket& initial = sent[0].packets.at(0);
  EXPECT_EQ(initial.destination, retry_source);
  EXPECT_GT(initial.number, 0u);
  EXPECT_EQ(crypto_text(initial.all<CryptoFrame>()), kClientHello);
  // The token rides in the Initial's header, right after the two ids.
  const std::string token(reinterpret_cast<const char*>(initial.plaintext->data()) + 1 + 4 + 1 + 8 + 1 + 1,
                          5);
  EXPECT_EQ(token, "token");
  EXPECT_FALSE(client.close_reason());
}

}  // namespace
}  // namespace kuvo_quic_test
