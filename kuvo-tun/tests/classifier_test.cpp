/*
 * Builds raw IP packets and checks the verdict inspect_tun_packet gives them, the payload
 * udp_payload cuts out, and how UdpSessionTable drops sessions. A case describes its packet in a
 * Spec, packet() turns that into bytes, and tests that need a broken header overwrite bytes
 * afterwards. The table tests pass in their own time points, so expiry is exact and nothing
 * sleeps.
 */
#include "kuvo-tun/classifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "kuvo-tun/tcpip/checksum.h"
#include "kuvo-tun/udp_sessions.h"

// Packet specs name only the fields a case changes; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kuvo_tun {
namespace {

using kuvo_common::IpAddr;
using kuvo_common::SocketAddr;
using V = PacketVerdict;

struct Spec {
  std::uint8_t protocol = 17;
  const char* dst = "93.184.216.34";
  std::uint16_t dst_port = 443;
  std::uint8_t ttl = 64;
  std::uint16_t fragment = 0;             // flags and offset word
  std::vector<std::uint8_t> tcp_options;  // padded to whole words
  std::size_t payload = 4;
};

// Builds the transport part first, since the IP length fields need its size, then puts the IP
// header in front. Checksums stay zero, so the expected verdicts also rely on inspect_tun_packet
// not requiring valid ones.
std::vector<std::uint8_t> packet(const Spec& s) {
  const IpAddr dst = *IpAddr::parse(s.dst);
  const IpAddr src = dst.is_v4() ? *IpAddr::parse("172.25.213.1") : *IpAddr::parse("fd00::1");
  std::vector<std::uint8_t> transport;
  if (s.protocol == 6) {
    std::vector<std::uint8_t> options = s.tcp_options;
    while (options.size() % 4) options.push_back(0);
    transport.assign(20 + options.size() + s.payload, 0);
    // The data offset counts 32-bit words in the high four bits: options of 7 bytes are padded to
    // 8, giving 5 + 2 = 7 words and 0x70.
    transport[12] = static_cast<std::uint8_t>((5 + options.size() / 4) << 4);
    transport[13] = 0x02;  // SYN
    std::copy(options.begin(), options.end(), transport.begin() + 20);
  } else {
    transport.assign(8 + s.payload, 0);
    tcpip::store_u16(&transport[4], static_cast<std::uint16_t>(transport.size()));
  }
  tcpip::store_u16(&transport[0], 40000);
  tcpip::store_u16(&transport[2], s.dst_port);
  std::vector<std::uint8_t> p;
  if (dst.is_v4()) {
    p.assign(20, 0);
    p[0] = 0x45;
    tcpip::store_u16(&p[2], static_cast<std::uint16_t>(20 + transport.size()));
    tcpip::store_u16(&p[6], s.fragment);
    p[8] = s.ttl;
    p[9] = s.protocol;
  } else {
    p.assign(40, 0);
    p[0] = 0x60;
    tcpip::store_u16(&p[4], static_cast<std::uint16_t>(transport.size()));
    p[6] = s.protocol;
    p[7] = s.ttl;
  }
  const std::size_t at = dst.is_v4() ? 12 : 8;
  std::memcpy(&p[at], src.data(), src.size());
  std::memcpy(&p[at + src.size()], dst.data(), dst.size());
  p.insert(p.end(), transport.begin(), transport.end());
  return p;
}

const TunAddresses tunnel{*IpAddr::parse("172.25.213.1"), 30, *IpAddr::parse("172.25.213.2")};

TEST(InspectTunPacket, FilterRules) {
  struct Case {
    const char* name;
    Spec spec;
    V verdict;
  };
  const Case cases[] = {
      {"udp out", {}, V::Udp},
      {"tcp out", {.protocol = 6}, V::Tcp},
      {"icmp out", {.protocol = 1}, V::Other},
      {"ttl 31", {.ttl = 31}, V::Dropped},
      {"ttl 32", {.ttl = 32}, V::Udp},
      {"icmp ttl is not looked at", {.protocol = 1, .ttl = 1}, V::Other},
      {"ipv6 hop limit 31", {.dst = "2001:db8::5", .ttl = 31}, V::Dropped},
      {"tcp md5 option", {.protocol = 6, .tcp_options = {1, 1, 19, 18}}, V::Dropped},
      {"tcp authentication option", {.protocol = 6, .tcp_options = {2, 4, 5, 180, 29, 4, 0, 0}}, V::Dropped},
      {"tcp option after end of list", {.protocol = 6, .tcp_options = {2, 4, 5, 180, 0, 19, 18}}, V::Tcp},
      {"tcp option walk stops at a bad length", {.protocol = 6, .tcp_options = {8, 1, 19, 18}}, V::Tcp},
      {"later fragment", {.fragment = 0x00b9}, V::Malformed},
      {"first fragment", {.fragment = 0x2000}, V::Malformed},
      {"don't fragment", {.fragment = 0x4000}, V::Udp},
      {"multicast", {.dst = "239.255.255.250", .dst_port = 1900}, V::Dropped},
      {"broadcast", {.dst = "255.255.255.255"}, V::Dropped},
      {"icmp multicast", {.protocol = 1, .dst = "224.0.0.1"}, V::Dropped},
      {"ipv6 multicast", {.dst = "ff02::fb", .dst_port = 5353}, V::Dropped},
      {"ipv6 out", {.dst = "2001:db8::5"}, V::Udp},
      {"tunnel address", {.dst = "172.25.213.1", .dst_port = 9}, V::Udp},
      {"tunnel network", {.dst = "172.25.213.0"}, V::Dropped},
      {"tunnel broadcast", {.dst = "172.25.213.3"}, V::Dropped},
      {"dns udp 53", {.dst = "172.25.213.2", .dst_port = 53}, V::Udp},
      {"dns tcp 53", {.protocol = 6, .dst = "172.25.213.2", .dst_port = 53}, V::Tcp},
      {"dns other port", {.dst = "172.25.213.2", .dst_port = 5353}, V::Dropped},
      {"dns icmp", {.protocol = 1, .dst = "172.25.213.2"}, V::Dropped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = packet(c.spec);
    EXPECT_EQ(inspect_tun_packet(p, tunnel).verdict, c.verdict);
  }

  // The default destination now lies inside the tunnel's own network and is dropped, though the
  // same packet passes with the /30 above.
  const TunAddresses whole{*IpAddr::parse("10.0.0.1"), 0, std::nullopt};  // prefix 0 covers all
  EXPECT_EQ(inspect_tun_packet(packet({}), whole).verdict, V::Dropped);
  // A /32 leaves the DNS address outside the tunnel network, yet port 443 on it is still dropped,
  // so the DNS rule cannot hang on the network check. The neighbouring address passes.
  const TunAddresses dns_elsewhere{*IpAddr::parse("10.0.0.1"), 32, *IpAddr::parse("10.0.0.53")};
  EXPECT_EQ(inspect_tun_packet(packet({.dst = "10.0.0.53", .dst_port = 443}), dns_elsewhere).verdict,
            V::Dropped);
  EXPECT_EQ(inspect_tun_packet(packet({.dst = "10.0.0.54", .dst_port = 443}), dns_elsewhere).verdict, V::Udp);
}

// Only a SYN without ACK, with a header that fits, asks the stack for a new socket.
TEST(InspectTunPacket, WhichTcpSegmentsOpenAConnection) {
  struct Case {
    const char* name;
    const char* dst;
    std::uint8_t flags;
    int data_offset_words;  // 0: the packet's own
    bool opens;
  };
  const Case cases[] = {
      {"syn v4", "93.184.216.34", 0x02, 0, true},
      {"syn v6", "2001:db8::1", 0x02, 0, true},
      {"syn ack", "93.184.216.34", 0x12, 0, false},
      {"ack", "93.184.216.34", 0x10, 0, false},
      {"rst", "2001:db8::1", 0x04, 0, false},
      {"syn with a header shorter than 20 bytes", "93.184.216.34", 0x02, 4, false},
      {"syn with a header past the packet", "93.184.216.34", 0x02, 15, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without payload the TCP part is exactly 20 bytes, so an offset of 15 words claims 60 bytes
    // and runs past the packet, while 4 words claim 16, below the minimum.
    auto p = packet({.protocol = 6, .dst = c.dst, .payload = 0});
    const std::size_t tcp = IpAddr::parse(c.dst)->is_v4() ? 20 : 40;
    p[tcp + 13] = c.flags;
    if (c.data_offset_words > 0) p[tcp + 12] = static_cast<std::uint8_t>(c.data_offset_words << 4);
    const PacketInfo info = inspect_tun_packet(p, tunnel);
    // A bad data offset does not change the verdict, only whether the segment may open a
    // connection.
    EXPECT_EQ(info.verdict, V::Tcp);
    EXPECT_EQ(info.opens_connection, c.opens);
  }
}

TEST(InspectTunPacket, MalformedHeadersAndShortLengths) {
  EXPECT_EQ(inspect_tun_packet({}, tunnel).verdict, V::Malformed);
  auto p = packet({});
  p[0] = 0x55;  // version 5
  EXPECT_EQ(inspect_tun_packet(p, tunnel).verdict, V::Malformed);
  p = packet({});
  p[0] = 0x44;  // header length 16
  EXPECT_EQ(inspect_tun_packet(p, tunnel).verdict, V::Malformed);
  p = packet({});
  p[0] = 0x4f;  // header longer than the buffer
  EXPECT_EQ(inspect_tun_packet({p.data(), 40}, tunnel).verdict, V::Malformed);
  EXPECT_EQ(inspect_tun_packet({packet({.dst = "2001:db8::5"}).data(), 39}, tunnel).verdict, V::Malformed);

  // A total length below the header leaves an empty transport part.
  p = packet({});
  tcpip::store_u16(&p[2], 10);
  const PacketInfo info = inspect_tun_packet(p, tunnel);
  // The verdict stays Udp, so code that needs the ports has to look at has_ports and not at the
  // verdict alone.
  EXPECT_EQ(info.verdict, V::Udp);
  EXPECT_EQ(info.transport_size(), 0u);
  EXPECT_FALSE(info.has_ports);
}

TEST(UdpPayload, LengthFieldRaisedAndCut) {
  struct Case {
    std::uint16_t length_field;
    std::size_t expected;
  };
  // The transport part is 12 bytes, 8 of header and 4 of payload. A field of 4 counts as 8 and
  // leaves nothing, 10 leaves 2, and 500 is cut to the 12 bytes present.
  for (const Case c : {Case{12, 4}, Case{4, 0}, Case{10, 2}, Case{500, 4}}) {
    SCOPED_TRACE(c.length_field);
    auto p = packet({.payload = 4});
    tcpip::store_u16(&p[24], c.length_field);
    const PacketInfo info = inspect_tun_packet(p, tunnel);
    ASSERT_EQ(info.verdict, V::Udp);
    EXPECT_EQ(udp_payload(p, info).size(), c.expected);
  }
}

// The table needs of a sender only whether its receiver has gone.
struct FakeSender {
  // Copies share the flag, so a test can keep one sender and close the copy that the table holds.
  std::shared_ptr<bool> receiver_gone = std::make_shared<bool>(false);
  bool is_closed() const { return *receiver_gone; }
};

using Table = UdpSessionTable<FakeSender>;
using std::chrono::seconds;

UdpSessionKey key(std::uint16_t port) {
  return {{IpAddr::v4(172, 25, 213, 1), port}, {IpAddr::v4(1, 1, 1, 1), 53}};
}

TEST(UdpSessionTable, EvictsTheLeastRecentlyActiveAt513) {
  const Table::Instant t0{};
  Table table(t0);
  for (std::uint16_t i = 0; i < 512; ++i) table.insert(key(i), FakeSender{}, t0 + seconds(1 + i % 7));
  // Writing through the pointer from find changes the stored session. At t0 + 50 no session has
  // been idle for 120 seconds, so key(3) leaves for lack of room and not for its age.
  table.find(key(3))->last_activity = t0;  // the quietest
  table.insert(key(1000), FakeSender{}, t0 + seconds(50));
  EXPECT_EQ(table.size(), 512u);
  EXPECT_EQ(table.find(key(3)), nullptr);
  EXPECT_NE(table.find(key(1000)), nullptr);
  EXPECT_NE(table.find(key(4)), nullptr);
}

TEST(UdpSessionTable, IdleAt120NotAt119AndOneSweepPerSecond) {
  const Table::Instant t0{};
  Table table(t0);
  table.insert(key(1), FakeSender{}, t0);
  table.insert(key(2), FakeSender{}, t0 + seconds(5));
  EXPECT_EQ(table.next_expiry(), t0 + seconds(120));

  // Idleness counts in whole seconds: 119.999 is 119 and stays. This sweep still counts as a run,
  // which is why the one a millisecond later does nothing although key(1) has reached 120.
  table.sweep(t0 + seconds(119) + std::chrono::milliseconds(999));
  EXPECT_EQ(table.size(), 2u);  // 119 whole seconds of idleness
  table.sweep(t0 + seconds(120));
  EXPECT_EQ(table.size(), 2u);  // less than a second since the last sweep
  // 1.001 seconds after the last sweep it runs again: key(1) has been idle for 121 seconds and
  // goes, key(2) for 116 and stays, due at 5 + 120 = 125.
  table.sweep(t0 + seconds(121));
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.find(key(1)), nullptr);
  EXPECT_EQ(table.next_expiry(), t0 + seconds(125));

  // The gap since the last sweep is -21 seconds here. key(2) must survive it, and a later sweep
  // must still work.
  table.sweep(t0 + seconds(100));  // clock reads earlier than the last sweep
  EXPECT_EQ(table.size(), 1u);
  table.sweep(t0 + seconds(200));
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.next_expiry(), std::nullopt);
}

TEST(UdpSessionTable, SessionWhoseFlowEndedGoesAtTheNextSweep) {
  const Table::Instant t0{};
  Table table(t0);
  FakeSender gone;
  table.insert(key(1), gone, t0);
  table.insert(key(2), FakeSender{}, t0);
  *gone.receiver_gone = true;
  // Both sessions have been idle for just one second, so the closed sender alone explains the
  // removal.
  table.sweep(t0 + seconds(1));
  EXPECT_EQ(table.find(key(1)), nullptr);
  EXPECT_NE(table.find(key(2)), nullptr);
}

}  // namespace
}  // namespace kuvo_tun
