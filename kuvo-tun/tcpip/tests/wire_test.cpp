// Wire formats: parse and emit against packets built by an independent tool, the
// checksum rules of both families, and the ring and sequence arithmetic beneath.
#include <gtest/gtest.h>

#include "kuvo-tun/tcpip/checksum.h"
#include "kuvo-tun/tcpip/ip_packet.h"
#include "kuvo-tun/tcpip/ring_buffer.h"
#include "kuvo-tun/tcpip/seq_number.h"
#include "kuvo-tun/tcpip/tcp_segment.h"
#include "kuvo-tun/tcpip/tests/stack_fixture.h"

namespace kuvo_tun::tcpip::testing {
namespace {

Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Built with scapy: an IPv4 SYN with MSS 1460 and window scale 7, and an IPv6
// segment with 17 bytes of data whose sequence number sits just below 2^32.
const Bytes kV4Syn = from_hex(
    "45000030000040004006f8e90a0102035db8d8229c4001bb01020304000000007002faf0a5470000020405b401030307");
const Bytes kV6Data = from_hex(
    "6000000000250640fd00000000000000000000000000000220010db80000000000000000000000019c410050fffffff0111111"
    "1150180200bac8000068656c6c6f2c20763620776f726c642121");

TEST(Wire, ParsesAndReEmitsReferencePacketsByteForByte) {
  struct Case {
    const char* name;
    const Bytes* packet;
  };
  for (const Case& c : {Case{"v4 syn", &kV4Syn}, Case{"v6 data", &kV6Data}}) {
    SCOPED_TRACE(c.name);
    auto ip = IpRepr::parse(*c.packet);
    ASSERT_TRUE(ip);
    ASSERT_EQ(ip->protocol, kProtocolTcp);
    auto tcp = TcpRepr::parse(ip->payload, ip->src, ip->dst);
    ASSERT_TRUE(tcp);
    // Our emitter must produce the very same bytes, checksums included.
    EXPECT_EQ(build_packet(ip->src, ip->dst, *tcp), *c.packet);
  }
  auto ip = IpRepr::parse(kV4Syn);
  auto tcp = TcpRepr::parse(ip->payload, ip->src, ip->dst);
  EXPECT_EQ(ip->src, IpAddr::v4(10, 1, 2, 3));
  EXPECT_EQ(tcp->src_port, 40000);
  EXPECT_EQ(tcp->dst_port, 443);
  EXPECT_EQ(tcp->seq.value(), 0x01020304u);
  EXPECT_EQ(tcp->flags, kSyn);
  EXPECT_EQ(tcp->window, 64240);
  EXPECT_EQ(tcp->mss, 1460);
  EXPECT_EQ(tcp->window_scale, 7);

  auto ip6 = IpRepr::parse(kV6Data);
  auto tcp6 = TcpRepr::parse(ip6->payload, ip6->src, ip6->dst);
  EXPECT_EQ(tcp6->seq.value(), 0xfffffff0u);
  EXPECT_EQ(std::string(tcp6->payload.begin(), tcp6->payload.end()), "hello, v6 world!!");
}

TEST(Wire, EveryCorruptedByteIsRefused) {
  // A flipped bit anywhere in the checksummed bytes must be caught, which also
  // proves the IPv6 pseudo-header covers both addresses and the length.
  for (const Bytes* packet : {&kV4Syn, &kV6Data}) {
    for (std::size_t i = 0; i < packet->size(); ++i) {
      // IPv6 traffic class, flow label and hop limit are covered by no checksum.
      const bool v6_unprotected = packet == &kV6Data && (i <= 3 || i == 7);
      if (v6_unprotected) continue;
      Bytes p = *packet;
      p[i] ^= 0x10;
      auto ip = IpRepr::parse(p);
      if (!ip) continue;
      if (ip->protocol != kProtocolTcp) continue;
      EXPECT_FALSE(TcpRepr::parse(ip->payload, ip->src, ip->dst)) << "byte " << i << " of " << packet->size();
    }
  }
}

TEST(Wire, MalformedHeadersAreRefusedWithTheirReason) {
  struct Case {
    const char* name;
    Bytes packet;
    ParseError error;
  };
  Bytes short_total = kV4Syn;
  short_total[3] = 0x10;  // total length 16 < IHL
  Bytes long_total = kV4Syn;
  long_total[3] = 0x40;  // beyond the buffer
  Bytes fragment = kV4Syn;
  fragment[6] = 0x20;  // MF
  fragment[10] = fragment[11] = 0;
  {
    Checksum c;
    c.add({fragment.data(), 20});
    store_u16(&fragment[10], c.finish());
  }
  Bytes bad_version = kV4Syn;
  bad_version[0] = 0x55;
  const Case cases[] = {
      {"empty", {}, ParseError::Truncated},
      {"short", Bytes(kV4Syn.begin(), kV4Syn.begin() + 19), ParseError::Truncated},
      {"total below header", short_total, ParseError::BadHeaderLength},
      {"total beyond buffer", long_total, ParseError::Truncated},
      {"fragment", fragment, ParseError::Fragment},
      {"version 5", bad_version, ParseError::BadVersion},
      {"v6 truncated", Bytes(kV6Data.begin(), kV6Data.end() - 1), ParseError::Truncated},
  };
  for (const auto& c : cases) {
    auto r = IpRepr::parse(c.packet);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }

  // TCP: a data offset past the end and a broken option list.
  auto ip = IpRepr::parse(kV4Syn);
  Bytes tcp(ip->payload.begin(), ip->payload.end());
  Bytes big_offset = tcp;
  big_offset[12] = 0xf0;
  Bytes bad_opt = tcp;
  bad_opt[21] = 9;  // MSS option claims 9 bytes
  for (Bytes* b : {&big_offset, &bad_opt}) {
    store_u16(&(*b)[16], 0);
    Checksum c;
    add_pseudo_header(c, ip->src, ip->dst, kProtocolTcp, static_cast<std::uint32_t>(b->size()));
    c.add(*b);
    store_u16(&(*b)[16], c.finish());
  }
  EXPECT_EQ(TcpRepr::parse(big_offset, ip->src, ip->dst).error(), ParseError::BadHeaderLength);
  EXPECT_EQ(TcpRepr::parse(bad_opt, ip->src, ip->dst).error(), ParseError::BadOption);
}

TEST(Wire, ChecksumOfSplitBuffersEqualsTheWhole) {
  const Bytes data = pattern(101);
  Checksum whole;
  whole.add(data);
  for (std::size_t cut : {0u, 1u, 2u, 3u, 50u, 99u, 100u, 101u}) {
    Checksum split;
    split.add({data.data(), cut});
    split.add({data.data() + cut, data.size() - cut});
    EXPECT_EQ(split.finish(), whole.finish()) << cut;
  }
}

TEST(Wire, SequenceComparisonIsModular) {
  struct Case {
    std::uint32_t a, b;
    bool less;
  };
  const Case cases[] = {
      {1, 2, true},
      {0xffffffff, 0, true},  // wraps: 2^32-1 comes before 0
      {0xfffffff0, 0x10, true},
      {0x10, 0xfffffff0, false},
      {0, 0x7fffffff, true},
      {5, 5, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SeqNumber(c.a) < SeqNumber(c.b), c.less) << c.a << " " << c.b;
  }
  EXPECT_EQ(SeqNumber(0xfffffffe) + 4, SeqNumber(2));
  EXPECT_EQ(SeqNumber(2) - SeqNumber(0xfffffffe), 4);
}

TEST(Wire, RingWrapsAndParksBytesBeyondItsData) {
  Bytes storage(8);
  RingBuffer ring(storage);
  EXPECT_EQ(ring.enqueue(bytes_of("abcdef")), 6u);
  Bytes out(4);
  EXPECT_EQ(ring.dequeue(out), 4u);
  EXPECT_EQ(out, bytes_of("abcd"));
  // Six more: two fit before the end, four wrap to the front; one does not fit.
  EXPECT_EQ(ring.enqueue(bytes_of("ghijklm")), 6u);
  EXPECT_EQ(ring.len(), 8u);
  auto regions = ring.data_regions();
  EXPECT_EQ(regions.first.size() + regions.second.size(), 8u);
  Bytes all(8);
  EXPECT_EQ(ring.read_at(0, all), 8u);
  EXPECT_EQ(all, bytes_of("efghijkl"));
  ring.consume(7);
  // Parked bytes two past the data survive until committed.
  EXPECT_EQ(ring.write_at(3, bytes_of("XY")), 2u);
  EXPECT_EQ(ring.len(), 1u);
  EXPECT_EQ(ring.write_at(1, bytes_of("pq")), 2u);
  ring.commit(4);
  Bytes rest(5);
  EXPECT_EQ(ring.dequeue(rest), 5u);
  EXPECT_EQ(rest, bytes_of("lpqXY"));
}

}  // namespace
}  // namespace kuvo_tun::tcpip::testing
