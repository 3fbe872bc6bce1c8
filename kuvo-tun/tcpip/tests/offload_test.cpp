// Checksum and segmentation offload through a TUN device with virtio-net headers:
// large segments in with a partial checksum, large segments out with the GSO fields
// the kernel splits them by, retransmission of a lost large segment, and a stack
// that was never told about offload (the fallback when the device refuses it)
// staying on MTU-sized packets with full checksums.
#include <gtest/gtest.h>

#include "kuvo-tun/tcpip/tests/stack_fixture.h"

namespace kuvo_tun::tcpip::testing {
namespace {

const SocketAddr kServerV4{IpAddr::v4(198, 51, 100, 7), 8080};
const SocketAddr kClientV4{IpAddr::v4(172, 25, 213, 1), 41000};
const SocketAddr kServerV6{*IpAddr::parse("2001:db8::7"), 8080};
const SocketAddr kClientV6{*IpAddr::parse("fd00:25::1"), 41000};

struct Family {
  const char* name;
  SocketAddr server;
  SocketAddr client;
  std::uint8_t prefix;
  std::uint8_t gso_type;
};
const Family kFamilies[] = {
    {"IPv4", kServerV4, kClientV4, 24, vnet_gso::kTcpV4},
    {"IPv6", kServerV6, kClientV6, 64, vnet_gso::kTcpV6},
};

std::uint32_t end_of(const Seen& s) {
  return s.tcp.seq.value() + static_cast<std::uint32_t>(s.payload.size());
}

// The client acknowledges everything it sees, round after round, until the stack
// sends segments of at least `bytes` (slow start has opened the window).
void grow_until(StackFixture& f, Conn& c, std::size_t bytes) {
  for (int round = 0; round < 40; ++round) {
    c.sock().send_slice(pattern(c.sock().send_capacity() - c.sock().send_queue()));
    bool big = false;
    for (auto& s : f.emit()) {
      big = big || s.payload.size() >= bytes;
      c.rcv = end_of(s);
      c.ack(c.rcv);
    }
    if (big) {
      // Leave with everything sent so far acknowledged and nothing in flight.
      for (auto out = f.emit(); !out.empty(); out = f.emit()) {
        for (auto& s : out) {
          c.rcv = end_of(s);
          c.ack(c.rcv);
        }
      }
      return;
    }
  }
  FAIL() << "segments never grew to " << bytes;
}

TEST(Offload, HeaderIsTheKernelsTenByteLittleEndianLayout) {
  const Bytes wire = {0x01, 0x04, 0x3c, 0x00, 0x64, 0x05, 0x28, 0x00, 0x10, 0x00};
  const VnetHeader h{vnet_flags::kNeedsCsum, vnet_gso::kTcpV6, 60, 1380, 40, 16};
  auto parsed = VnetHeader::parse(wire);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, h);
  Bytes out(kVnetHeaderLen);
  h.emit(out);
  EXPECT_EQ(out, wire);
  EXPECT_EQ(VnetHeader::parse(std::span(wire).first(9)).error(), ParseError::Truncated);
}

TEST(Offload, LargeInboundSegmentWithAPartialChecksumIsTakenWhenTheHeaderVouches) {
  struct Case {
    const char* what;
    std::optional<VnetHeader> header;  // none: the plain ingest
    IngestOutcome want;
  };
  const Case cases[] = {
      {"needs-csum GSO segment", VnetHeader{vnet_flags::kNeedsCsum, vnet_gso::kTcpV4, 40, 1400, 20, 16},
       IngestOutcome::Delivered},
      {"data-valid", VnetHeader{vnet_flags::kDataValid, vnet_gso::kNone, 0, 0, 0, 0},
       IngestOutcome::Delivered},
      {"header without checksum flags", VnetHeader{}, IngestOutcome::Malformed},
      {"no header", std::nullopt, IngestOutcome::Malformed},
  };
  for (const Family& fam : kFamilies) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(fam.name) + ": " + k.what);
      StackFixture f(fam.client.ip, fam.prefix);
      f.iface().enable_offload();
      auto c = Conn::open(f, fam.server, fam.client);
      // 20000 bytes in one packet, far beyond the 1500 MTU, as the kernel's TCP
      // hands it over: the checksum field holds only the pseudo-header sum.
      const Bytes payload = pattern(20000, 3);
      TcpRepr r = seg(kAck | kPsh, c.snd, c.rcv);
      r.src_port = fam.client.port;
      r.dst_port = fam.server.port;
      r.payload = payload;
      Bytes pkt = build_packet(fam.client.ip, fam.server.ip, r);
      const std::size_t ip_len = IpRepr::header_len(fam.client.ip);
      TcpRepr::fill_partial_checksum(std::span(pkt).subspan(ip_len), fam.client.ip, fam.server.ip);
      const IngestOutcome got =
          k.header ? f.iface().ingest(f.now(), pkt, *k.header) : f.iface().ingest(f.now(), pkt);
      EXPECT_EQ(got, k.want);
      if (k.want != IngestOutcome::Delivered) {
        EXPECT_EQ(c.sock().recv_queue(), 0u);
        continue;
      }
      Bytes got_bytes(payload.size());
      EXPECT_EQ(c.sock().recv_slice(got_bytes), payload.size());
      EXPECT_EQ(got_bytes, payload);
      auto acks = f.emit();
      ASSERT_FALSE(acks.empty());
      EXPECT_EQ(acks.back().tcp.ack.value(), c.snd + payload.size());
    }
  }
}

TEST(Offload, SegmentsCarryGsoFieldsAndSplitOnMssBoundariesOrStayAtTheMtuWithoutOffload) {
  for (const Family& fam : kFamilies) {
    for (const bool offload : {true, false}) {
      SCOPED_TRACE(std::string(fam.name) + (offload ? " offload" : " no offload"));
      StackFixture f(fam.client.ip, fam.prefix);
      // A window of 128000 bytes (1000 << 7), not a whole number of segments, so
      // that the window's edge would cut a runt.
      auto c = Conn::open(f, fam.server, fam.client, 1000, 32768, 131072, 1000, 7);
      // Switched on with the socket already there, as when the device is reopened.
      if (offload) f.iface().enable_offload();
      const std::uint16_t mss = c.sock().conn().snd_mss;
      const std::size_t ip_len = IpRepr::header_len(fam.client.ip);
      const Bytes data = pattern(600000, 9);
      std::size_t queued = 0;
      Bytes received;
      std::size_t largest = 0;
      for (int round = 0; round < 400 && received.size() < data.size(); ++round) {
        queued += c.sock().send_slice(std::span(data).subspan(queued));
        for (auto& s : f.emit()) {
          if (s.payload.empty()) continue;
          ASSERT_EQ(s.tcp.seq.value(), c.rcv) << "out of order or repeated";
          received.insert(received.end(), s.payload.begin(), s.payload.end());
          c.rcv = end_of(s);
          largest = std::max(largest, s.payload.size());
          if (!offload) {
            EXPECT_FALSE(s.vnet);
            EXPECT_LE(s.packet.size(), StackFixture::kMtu);
            continue;
          }
          ASSERT_TRUE(s.vnet);
          EXPECT_EQ(s.vnet->flags, vnet_flags::kNeedsCsum);
          EXPECT_EQ(s.vnet->csum_start, ip_len);
          EXPECT_EQ(s.vnet->csum_offset, 16);
          EXPECT_LE(s.packet.size(), 65535u);
          if (s.payload.size() > mss) {
            EXPECT_EQ(s.vnet->gso_type, fam.gso_type);
            EXPECT_EQ(s.vnet->gso_size, mss);
            EXPECT_EQ(s.vnet->hdr_len, ip_len + kTcpHeaderLen);
          } else {
            EXPECT_EQ(s.vnet->gso_type, vnet_gso::kNone);
          }
          // Only the end of what was queued may leave a runt.
          if (s.payload.size() % mss != 0) {
            EXPECT_EQ(received.size(), queued) << "a runt in the middle";
          }
        }
        c.ack(c.rcv, 1000);
      }
      ASSERT_EQ(received.size(), data.size());
      EXPECT_EQ(received, data);
      if (offload) {
        EXPECT_GE(largest, 8u * mss);
      } else {
        EXPECT_EQ(largest, mss);
      }
    }
  }
}

TEST(Offload, ALostLargeSegmentGoesAgainLargeAndAfterATimeoutAsOneMss) {
  for (const bool timeout : {false, true}) {
    SCOPED_TRACE(timeout ? "retransmission timeout" : "a duplicate ACK for each segment behind it");
    StackFixture f;
    f.iface().enable_offload();
    auto c = Conn::open(f, kServerV4, kClientV4, 1000, 32768, 131072, 0xffff, 7);
    const std::uint16_t mss = c.sock().conn().snd_mss;
    grow_until(f, c, 16u * mss);
    c.sock().send_slice(pattern(c.sock().send_capacity() - c.sock().send_queue(), 5));
    const auto burst = f.emit();
    // Large segments, and more than one, so that a loss draws a duplicate ACK.
    ASSERT_GE(burst.size(), 2u);
    ASSERT_GT(burst[0].payload.size(), mss);
    const std::uint32_t una = c.rcv;
    ASSERT_EQ(burst[0].tcp.seq.value(), una);
    Bytes sent;
    for (auto& s : burst) sent.insert(sent.end(), s.payload.begin(), s.payload.end());

    // The first large segment is lost.
    if (timeout) {
      f.advance(2s);
    } else {
      // All the peer can send: one per segment that arrived after the lost one.
      for (std::size_t i = 1; i < burst.size(); ++i) c.ack(una);
    }
    const auto rtx = f.emit();
    ASSERT_FALSE(rtx.empty());
    EXPECT_EQ(rtx[0].tcp.seq.value(), una);
    ASSERT_LE(rtx[0].payload.size(), sent.size());
    EXPECT_TRUE(std::equal(rtx[0].payload.begin(), rtx[0].payload.end(), sent.begin()));
    if (timeout) {
      // Back to a window of one MSS: one wire segment, no GSO.
      EXPECT_EQ(rtx.size(), 1u);
      EXPECT_EQ(rtx[0].payload.size(), mss);
      EXPECT_EQ(rtx[0].vnet->gso_type, vnet_gso::kNone);
    } else {
      EXPECT_TRUE(c.sock().conn().cc.in_recovery());
      EXPECT_GT(rtx[0].payload.size(), mss);
      EXPECT_EQ(rtx[0].payload.size() % mss, 0u);
      EXPECT_EQ(rtx[0].vnet->gso_type, vnet_gso::kTcpV4);
      EXPECT_EQ(rtx[0].vnet->gso_size, mss);
    }
    // Once everything is acknowledged the connection carries on, in segments of a
    // quarter of what may be outstanding now that it has lost one.
    c.ack(end_of(burst.back()));
    EXPECT_FALSE(c.sock().conn().cc.in_recovery());
    EXPECT_EQ(c.sock().send_queue(), 0u);
    c.rcv = end_of(burst.back());
    c.sock().send_slice(pattern(c.sock().send_capacity(), 6));
    const std::uint32_t cwnd = c.sock().conn().cc.cwnd();
    const auto after = f.emit();
    ASSERT_FALSE(after.empty());
    EXPECT_LE(after[0].payload.size(), std::max<std::size_t>(cwnd / 4, mss));
  }
}

}  // namespace
}  // namespace kuvo_tun::tcpip::testing
