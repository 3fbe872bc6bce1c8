// Datagrams on an established connection against the scripted peer: the largest size
// one packet carries under the peer's limit and with the live destination id, the
// refusals, queues of 512 KiB that drop their oldest both ways, and lost datagrams
// counted in flight but never sent again.
#include <gtest/gtest.h>

#include "kuvo-quic/tests/recording_controller.h"
#include "kuvo-quic/tests/scripted_peer.h"

namespace kuvo_quic_test {
namespace {

TransportParameters offering(std::optional<std::uint64_t> max_frame) {
  TransportParameters params = ScriptedPeer::good_params();
  params.max_datagram_frame_size = max_frame;
  return params;
}

// A datagram whose first four bytes hold `index`.
std::vector<std::uint8_t> numbered(std::uint32_t index, std::size_t size) {
  std::vector<std::uint8_t> out(size, 0xd0);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(index >> (8 * i));
  return out;
}
std::uint32_t index_of(std::span<const std::uint8_t> datagram) {
  std::uint32_t index = 0;
  for (int i = 0; i < 4; ++i) index |= static_cast<std::uint32_t>(datagram[i]) << (8 * i);
  return index;
}

TEST(ConnectionDatagram, LargestSizeFillsOnePacketUnderThePeersLimitAndOneMoreIsTooLarge) {
  // 1200 bytes less the short header with the 8-byte id and a 4-byte number (13), the
  // tag (16), the frame's type (1) and its 2-byte length: 1168.
  struct Case {
    const char* name;
    std::optional<std::uint64_t> peer_limit;
    std::size_t largest;
  };
  const Case cases[] = {
      {"no limit sent", std::nullopt, 0},
      {"65535", 65535, 1168},
      {"100: a 2-byte length", 100, 97},
      {"60: a 1-byte length", 60, 58},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EstablishedConnection c(offering(k.peer_limit));
    EXPECT_EQ(c.client->max_datagram_size(), k.largest);
    if (k.largest == 0) {
      EXPECT_EQ(c.client->send_datagram(std::vector<std::uint8_t>(1, 1)).error().kind,
                DatagramErrorKind::Unsupported);
      continue;
    }
    const auto over = c.client->send_datagram(std::vector<std::uint8_t>(k.largest + 1, 1));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, DatagramErrorKind::TooLarge);
    EXPECT_EQ(over.error().text(), "too large");
    const std::vector<std::uint8_t> largest(k.largest, 0x42);
    ASSERT_TRUE(c.client->send_datagram(largest));
    auto sent = c.peer.drain(*c.client, kEstablished);
    const auto frames = frames_of<DatagramFrame>(sent);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(std::equal(frames[0].data.begin(), frames[0].data.end(), largest.begin(), largest.end()));
    for (const auto& d : sent) EXPECT_LE(d.size, 1200u);
  }
}

TEST(ConnectionDatagram, TheLiveDestinationIdSizesItAndRefusalsFollowTheConnection) {
  EstablishedConnection c(offering(65535));
  EXPECT_EQ(c.client->max_datagram_size(), 1168u);
  // The server moves us to a 20-byte id: twelve bytes less room.
  c.client->handle_datagram(
      kEstablished, c.peer.packet(PacketType::OneRtt, {NewConnectionIdFrame{1, 1, cid("twenty-byte-id-here!"),
                                                                            StatelessResetToken{9}}}));
  EXPECT_EQ(c.client->max_datagram_size(), 1156u);
  ASSERT_TRUE(c.client->send_datagram(std::vector<std::uint8_t>(1156, 3)));
  // (The ids differ in length, so the scripted peer cannot open these: sizes only.)
  std::vector<std::uint8_t> buffer(1500);
  std::size_t largest = 0;
  while (const std::size_t size = c.client->poll_transmit(kEstablished, buffer))
    largest = std::max(largest, size);
  EXPECT_GT(largest, 1156u);
  EXPECT_LE(largest, 1200u);
  EXPECT_TRUE(c.client->datagrams_to_send().empty());

  c.client->close(kEstablished, 0, "");
  EXPECT_EQ(c.client->send_datagram(std::vector<std::uint8_t>(1, 1)).error().kind,
            DatagramErrorKind::ConnectionLost);

  ScriptedPeer peer;
  auto fresh = peer.connect(kT0, offering(65535));
  EXPECT_EQ(fresh->max_datagram_size(), 0u) << "nothing is known before the handshake";
  EXPECT_EQ(fresh->send_datagram(std::vector<std::uint8_t>(1, 1)).error().kind,
            DatagramErrorKind::Unsupported);
}

TEST(ConnectionDatagram, FullQueuesDropTheOldestBothWays) {
  // A window of nothing holds every datagram back: 600 of 1000 bytes into 512 KiB keep
  // the newest 524.
  auto log = std::make_shared<Recording>();
  EstablishedConnection c(offering(65535), recorded(log, 1 << 20));
  log->window = 0;
  for (std::uint32_t i = 0; i < 600; ++i) ASSERT_TRUE(c.client->send_datagram(numbered(i, 1000)));
  EXPECT_TRUE(frames_of<DatagramFrame>(c.peer.drain(*c.client, kEstablished)).empty());
  EXPECT_EQ(c.client->datagrams_to_send().size(), 524u);
  EXPECT_EQ(c.client->datagrams_to_send().dropped(), 76u);
  EXPECT_EQ(index_of(c.client->datagrams_to_send().front()), 76u);

  for (std::uint32_t i = 0; i < 600; ++i) {
    const auto payload = numbered(i, 1000);
    c.client->handle_datagram(kEstablished,
                              c.peer.packet(PacketType::OneRtt, {DatagramFrame{payload, true}}));
  }
  EXPECT_FALSE(c.client->close_reason());
  EXPECT_EQ(c.client->stats().datagrams_received, 600u);
  std::vector<std::uint32_t> read;
  while (auto d = c.client->read_datagram()) read.push_back(index_of(*d));
  ASSERT_EQ(read.size(), 524u);
  EXPECT_EQ(read.front(), 76u);
  EXPECT_EQ(read.back(), 599u);
}

TEST(ConnectionDatagram, LostDatagramsCountInFlightButAreNeverSentAgain) {
  auto log = std::make_shared<Recording>();
  EstablishedConnection c(offering(65535), recorded(log, 1 << 20));
  log->calls.clear();
  for (std::uint32_t i = 0; i < 5; ++i) ASSERT_TRUE(c.client->send_datagram(numbered(i, 1000)));
  auto sent = c.peer.drain(*c.client, kEstablished);
  ASSERT_EQ(sent.size(), 5u);
  std::uint64_t bytes = 0;
  for (const auto& d : sent) bytes += d.size;
  EXPECT_EQ(c.client->bytes_in_flight(), bytes);
  EXPECT_EQ(log->all<Sent>().size(), 5u);
  // Only the last arrives: the first two are lost by the packet threshold.
  log->calls.clear();
  auto after = c.deliver({AckFrame{0, {{sent[4].packets[0].number, sent[4].packets[0].number}}, {}}},
                         kEstablished + 10ms);
  ASSERT_EQ(log->all<Congestion>().size(), 1u);
  EXPECT_EQ(log->all<Congestion>()[0].lost_bytes, sent[0].size + sent[1].size);
  EXPECT_TRUE(frames_of<DatagramFrame>(after).empty());
  // Nor later, when the rest are lost by time.
  c.client->handle_timeout(kEstablished + 100ms);
  EXPECT_TRUE(frames_of<DatagramFrame>(c.peer.drain(*c.client, kEstablished + 100ms)).empty());
  EXPECT_EQ(c.client->stats().datagrams_sent, 5u);
}

}  // namespace
}  // namespace kuvo_quic_test
