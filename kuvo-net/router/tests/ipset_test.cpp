/*
 * Checks how CIDR text becomes address ranges and how lookups use them. add_cidr appends one
 * inclusive first/last pair to the v4 or v6 list, finish_ip_set sorts and joins the pairs, and
 * ip_set_contains is asked only after that step. The two families are kept apart.
 */
#include "kuvo-net/router/ipset.h"

#include <gtest/gtest.h>

namespace kuvo_net {
namespace {

using kuvo_common::IpAddr;

// The text must be a valid literal, because the parse result is dereferenced directly.
IpAddr ip(const char* text) { return *IpAddr::parse(text); }

// A refused entry fails the test but does not stop the helper, so the remaining entries are still
// added.
IpSet set_of(std::initializer_list<const char*> cidrs) {
  IpSet s;
  for (const char* c : cidrs) EXPECT_TRUE(add_cidr(s, c)) << c;
  return finish_ip_set(std::move(s));
}

TEST(IpSet, AddCidrRanges) {
  const struct {
    const char* text;
    std::uint32_t start, end;
  } cases[] = {
      {"10.0.0.0/8", 0x0A000000, 0x0AFFFFFF},
      {"10.0.0.1/8", 0x0A000000, 0x0AFFFFFF},
      {"1.2.3.4/40", 0x01020304, 0x01020304},
      {"1.2.3.4", 0x01020304, 0x01020304},
      {"0.0.0.0/0", 0, 0xFFFFFFFF},
      {"10.0.0.0/+8", 0x0A000000, 0x0AFFFFFF},
      {"192.168.1.77/31", 0xC0A8014C, 0xC0A8014D},
  };
  for (const auto& c : cases) {
    IpSet s;
    ASSERT_TRUE(add_cidr(s, c.text)) << c.text;
    ASSERT_EQ(s.v4.size(), 1u);
    EXPECT_EQ(s.v4[0].first, c.start) << c.text;
    EXPECT_EQ(s.v4[0].second, c.end) << c.text;
  }
}

TEST(IpSet, AddCidrRejects) {
  for (const char* text : {"10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/300", "10.0.0", "[::1]", "::1%lo",
                           " 10.0.0.1", "10.0.0.0/8 ", "10.0.0.0/+", "", "/8", "010.0.0.1"}) {
    IpSet s;
    EXPECT_FALSE(add_cidr(s, text)) << text;
    EXPECT_TRUE(s.v4.empty() && s.v6.empty());
  }
  IpSet s;
  EXPECT_FALSE(add_cidr(s, std::string_view("1.2.3.4\0/8", 10)));
}

TEST(IpSet, Ipv6Ranges) {
  const IpSet all = set_of({"::/0"});
  EXPECT_TRUE(ip_set_contains(all, ip("2001:db8::1")));
  EXPECT_TRUE(ip_set_contains(all, ip("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")));
  EXPECT_FALSE(ip_set_contains(all, ip("1.2.3.4")));
  const IpSet net = set_of({"2001:db8::/32", "::1/200"});
  EXPECT_TRUE(ip_set_contains(net, ip("2001:db8:ffff::1")));
  EXPECT_FALSE(ip_set_contains(net, ip("2001:db9::")));
  EXPECT_TRUE(ip_set_contains(net, ip("::1")));
  EXPECT_FALSE(ip_set_contains(net, ip("::2")));
}

TEST(IpSet, MergesOverlappingAndTouchingRanges) {
  // Neighbours join without sharing an address: 0x0AFFFFFF plus one is 0x0B000000.
  EXPECT_EQ(set_of({"11.0.0.0/8", "10.0.0.0/8"}).v4, (decltype(IpSet::v4){{0x0A000000, 0x0BFFFFFF}}));
  EXPECT_EQ(set_of({"10.0.0.0/24", "10.0.2.0/24"}).v4,
            (decltype(IpSet::v4){{0x0A000000, 0x0A0000FF}, {0x0A000200, 0x0A0002FF}}));
  EXPECT_EQ(set_of({"10.0.0.0/8", "10.1.0.0/16", "10.0.0.5"}).v4,
            (decltype(IpSet::v4){{0x0A000000, 0x0AFFFFFF}}));
  // The end of the address space: the "end plus one" saturates instead of wrapping.
  EXPECT_EQ(set_of({"255.255.255.255", "0.0.0.0", "255.255.255.0/24"}).v4,
            (decltype(IpSet::v4){{0, 0}, {0xFFFFFF00, 0xFFFFFFFF}}));
  const IpSet v6 = set_of({"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::", "::1"});
  ASSERT_EQ(v6.v6.size(), 2u);
  // The ranges for :: and ::1 touch and become 0 to 1.
  EXPECT_EQ(v6.v6[0].second, Uint128{1});
}

TEST(IpSet, MappedIpv6IsLookedUpAsIpv4) {
  const IpSet v4 = set_of({"10.0.0.0/8"});
  EXPECT_TRUE(ip_set_contains(v4, ip("::ffff:10.1.2.3")));
  EXPECT_FALSE(ip_set_contains(v4, ip("::ffff:11.1.2.3")));
  // This range does not count as IPv4, while the lookup turns mapped addresses into IPv4, so the
  // two never meet.
  const IpSet mapped = set_of({"::ffff:0:0/96"});
  EXPECT_FALSE(ip_set_contains(mapped, ip("::ffff:10.1.2.3")));
  EXPECT_FALSE(ip_set_contains(mapped, ip("10.1.2.3")));
}

TEST(IpSet, LookupsAtRangeEdges) {
  const IpSet s = set_of({"10.0.0.0/24", "10.0.2.0/24", "192.168.0.0/16"});
  const struct {
    const char* addr;
    bool in;
  } cases[] = {{"9.255.255.255", false}, {"10.0.0.0", true},   {"10.0.0.255", true},
               {"10.0.1.0", false},      {"10.0.2.128", true}, {"192.169.0.0", false},
               {"192.168.255.255", true}};
  for (const auto& c : cases) EXPECT_EQ(ip_set_contains(s, ip(c.addr)), c.in) << c.addr;
  EXPECT_FALSE(ip_set_contains(finish_ip_set(IpSet{}), ip("10.0.0.0")));
}

}  // namespace
}  // namespace kuvo_net
