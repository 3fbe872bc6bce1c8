/*
 * Checks the packets built for the application, UDP replies and ICMP refusals, at their header
 * offsets, and the pool that recycles packet buffers. Checksums are mostly not compared with fixed
 * values: verify and verify_transport sum the finished bytes again, checksum field included, and
 * expect zero, the second with the pseudo-header added.
 */
#include "kuvo-tun/packet_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "kuvo-tun/packet_pool.h"
#include "kuvo-tun/tcpip/checksum.h"

namespace kuvo_tun {
namespace {

using kuvo_common::IpAddr;
using kuvo_common::SocketAddr;
using tcpip::load_u16;
using tcpip::load_u32;

SocketAddr sa(const char* ip, std::uint16_t port) { return {*IpAddr::parse(ip), port}; }

// A correct checksum makes the sum over the covered bytes fold to zero.
std::uint16_t verify(std::span<const std::uint8_t> bytes) {
  tcpip::Checksum sum;
  sum.add(bytes);
  return sum.finish();
}
std::uint16_t verify_transport(const std::vector<std::uint8_t>& packet, std::size_t offset,
                               std::uint8_t protocol, const SocketAddr& src, const SocketAddr& dst) {
  tcpip::Checksum sum;
  tcpip::add_pseudo_header(sum, src.ip, dst.ip, protocol, static_cast<std::uint32_t>(packet.size() - offset));
  sum.add({packet.data() + offset, packet.size() - offset});
  return sum.finish();
}

TEST(UdpReply, HeadersLengthsAndChecksums) {
  struct Case {
    const char* name;
    SocketAddr src, dst;
    std::size_t payload;
    std::size_t expected_size;  // 0: nothing built
  };
  // The limits come from 16-bit length fields. IPv4 counts its own header: 20 + 8 + 65507 = 65535.
  // IPv6 counts what follows its header: 8 + 65527 = 65535, and 40 more make 65575.
  const Case cases[] = {
      {"ipv4 empty payload", sa("10.1.1.1", 5000), sa("172.25.213.1", 40000), 0, 28},
      {"ipv4 some bytes, odd length", sa("10.1.1.1", 53), sa("172.25.213.1", 40000), 333, 361},
      {"ipv4 largest", sa("10.1.1.1", 53), sa("172.25.213.1", 1), 65507, 65535},
      {"ipv4 one too many", sa("10.1.1.1", 53), sa("172.25.213.1", 1), 65508, 0},
      {"ipv6 empty payload", sa("2001:db8::1", 5000), sa("fd00::2", 1), 0, 48},
      {"ipv6 largest", sa("2001:db8::1", 5000), sa("fd00::2", 1), 65527, 65575},
      {"ipv6 one too many", sa("2001:db8::1", 5000), sa("fd00::2", 1), 65528, 0},
      {"mixed families", sa("10.1.1.1", 53), sa("fd00::2", 9), 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> payload(c.payload);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    // Stale bytes in out show that a build replaces the content, and that a refused one empties
    // it.
    std::vector<std::uint8_t> out(5, 0xaa);
    const bool built = build_udp_reply(out, c.src, c.dst, payload.data(), payload.size());
    ASSERT_EQ(built, c.expected_size != 0);
    ASSERT_EQ(out.size(), c.expected_size);
    if (!built) continue;
    const std::size_t ip_len = c.src.ip.is_v4() ? 20 : 40;
    if (c.src.ip.is_v4()) {
      EXPECT_EQ(out[0], 0x45);
      EXPECT_EQ(load_u16(&out[2]), out.size());
      EXPECT_EQ(load_u16(&out[6]), 0x4000);
      EXPECT_EQ(out[8], 64);
      EXPECT_EQ(out[9], 17);
      EXPECT_EQ(verify({out.data(), 20}), 0);
    } else {
      EXPECT_EQ(out[0], 0x60);
      EXPECT_EQ(load_u16(&out[4]), c.payload + 8);
      EXPECT_EQ(out[6], 17);
      EXPECT_EQ(out[7], 64);
    }
    // Both addresses end the header, source first: 20 - 8 = 12 in IPv4, 40 - 32 = 8 in IPv6.
    EXPECT_EQ(0, std::memcmp(&out[ip_len - 2 * c.src.ip.size()], c.src.ip.data(), c.src.ip.size()));
    EXPECT_EQ(load_u16(&out[ip_len]), c.src.port);
    EXPECT_EQ(load_u16(&out[ip_len + 2]), c.dst.port);
    EXPECT_EQ(load_u16(&out[ip_len + 4]), c.payload + 8);
    EXPECT_EQ(verify_transport(out, ip_len, 17, c.src, c.dst), 0);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin() + ip_len + 8));
  }
}

TEST(UdpReply, ZeroChecksumIsSentAsAllOnes) {
  // Find a payload word that makes the computed checksum 0: choose the word so the sum
  // of everything else plus it is 0xffff.
  const SocketAddr src = sa("10.0.0.1", 1), dst = sa("10.0.0.2", 2);
  std::vector<std::uint8_t> out;
  std::uint8_t payload[2] = {0, 0};
  ASSERT_TRUE(build_udp_reply(out, src, dst, payload, 2));
  // Offset 26 is the 20-byte IP header plus 6, the UDP checksum field. The second build keeps the
  // payload length, so nothing but the payload word changes in the sum.
  const std::uint16_t with_zero = load_u16(&out[26]);  // ~sum of the rest
  // Adding ~sum's complement makes the total 0xffff, whose complement is 0.
  const auto word = static_cast<std::uint16_t>(with_zero);
  payload[0] = static_cast<std::uint8_t>(word >> 8);
  payload[1] = static_cast<std::uint8_t>(word);
  ASSERT_TRUE(build_udp_reply(out, src, dst, payload, 2));
  // In UDP over IPv4 a checksum field of 0 means that none was computed, so a computed 0 goes out
  // as 0xffff, which is also zero in ones' complement.
  EXPECT_EQ(load_u16(&out[26]), 0xffff);
}

TEST(IcmpRefusal, QuotesTheApplicationDatagram) {
  const SocketAddr remote = sa("10.1.1.1", 5000), app = sa("172.25.213.1", 40000);
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(build_icmp_refusal(out, remote, app));
  // 20 bytes of IP header, 8 of ICMP and the quoted 28, which are IP and UDP headers without
  // payload.
  ASSERT_EQ(out.size(), 56u);
  EXPECT_EQ(load_u16(&out[2]), 56);
  EXPECT_EQ(load_u16(&out[6]), 0);  // may be fragmented
  EXPECT_EQ(out[9], 1);
  EXPECT_EQ(load_u32(&out[12]), remote.ip.v4_value());
  EXPECT_EQ(load_u32(&out[16]), app.ip.v4_value());
  EXPECT_EQ(verify({out.data(), 20}), 0);
  EXPECT_EQ(out[20], 3);
  EXPECT_EQ(out[21], 3);
  // ICMP over IPv4 has no pseudo-header, so a plain sum over its 8 + 28 bytes is enough.
  EXPECT_EQ(verify({out.data() + 20, 36}), 0);
  const std::uint8_t* quoted = &out[28];
  EXPECT_EQ(load_u16(quoted + 2), 28);
  EXPECT_EQ(load_u16(quoted + 6), 0x4000);
  EXPECT_EQ(quoted[9], 17);
  // Addresses and ports run the other way round from the outer header, because the quote stands
  // for the datagram the application sent.
  EXPECT_EQ(load_u32(quoted + 12), app.ip.v4_value());
  EXPECT_EQ(load_u32(quoted + 16), remote.ip.v4_value());
  EXPECT_EQ(verify({quoted, 20}), 0);
  EXPECT_EQ(load_u16(quoted + 20), 40000);
  EXPECT_EQ(load_u16(quoted + 22), 5000);
  EXPECT_EQ(load_u16(quoted + 24), 8);

  // out still holds the last packet, so this also shows a failed build clearing it.
  EXPECT_FALSE(build_icmp_refusal(out, remote, sa("fd00::1", 1)));
  EXPECT_TRUE(out.empty());
}

TEST(PacketPool, KeepsAtMost32AndHandsOutZeroedBuffers) {
  PacketPool pool;
  for (int i = 0; i < 40; ++i) pool.give_back(PacketBuffer(100, 0xee));
  EXPECT_EQ(pool.size(), 32u);
  // The buffers came back 100 bytes long and filled with 0xee, so take has to clear old bytes as
  // well as grow.
  PacketBuffer b = pool.take(1500);
  EXPECT_EQ(b.size(), 1500u);
  EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; }));
  EXPECT_EQ(pool.size(), 31u);
  b[0] = 9;
  const auto* storage = b.data();
  pool.give_back(std::move(b));
  PacketBuffer again = pool.take(10);
  EXPECT_EQ(again.data(), storage);  // most recently returned, capacity kept
  EXPECT_EQ(again, PacketBuffer(10, 0));
}

}  // namespace
}  // namespace kuvo_tun
