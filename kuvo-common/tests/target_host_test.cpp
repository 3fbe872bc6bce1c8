/*
 * Checks how parse_target_host tells addresses from names and what text comes back, then a few
 * IpAddr rules about mapped addresses and embedded NULs.
 */
#include "kuvo-common/target_host.h"

#include <gtest/gtest.h>

namespace kuvo_common {
namespace {

TEST(ParseTargetHost, AddressesAndNames) {
  struct Case {
    std::string_view input;
    bool is_ip;
    std::string_view text;  // the TargetHost's text form
  };
  // Near misses become names instead of failing: a port suffix, three parts, or IPv4 in brackets.
  // IPv6 always comes back in brackets and in lower case.
  const Case cases[] = {
      {"1.2.3.4", true, "1.2.3.4"},
      {"::1", true, "[::1]"},
      {"[::1]", true, "[::1]"},
      {"[2001:DB8::1]", true, "[2001:db8::1]"},
      {"::ffff:1.2.3.4", true, "[::ffff:1.2.3.4]"},
      {"Example.COM", false, "example.com"},
      {"[example]", false, "[example]"},
      {"[1.2.3.4]", false, "[1.2.3.4]"},
      {"1.2.3.4:80", false, "1.2.3.4:80"},
      {"01.2.3.4", false, "01.2.3.4"},  // no leading zeros in dotted decimal
      {"1.2.3", false, "1.2.3"},
      {"", false, ""},
      {"[]", false, "[]"},
      {"trailing.dot.", false, "trailing.dot."},
      {"ÄBC", false, "Äbc"},  // only ASCII letters are lowered
  };
  for (const auto& c : cases) {
    const TargetHost h = parse_target_host(c.input);
    EXPECT_EQ(h.is_ip(), c.is_ip) << c.input;
    EXPECT_EQ(h.to_string(), c.text) << c.input;
  }
}

TEST(ParseTargetHost, BracketsDoNotChangeTheAddress) {
  EXPECT_EQ(parse_target_host("::1"), parse_target_host("[::1]"));
  EXPECT_TRUE(parse_target_host("::1").ip()->is_loopback());
}

TEST(IpAddr, MappedAddressesUnmap) {
  const auto mapped = IpAddr::parse("::ffff:10.1.2.3");
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->is_v6());
  EXPECT_EQ(mapped->unmapped(), IpAddr::v4(10, 1, 2, 3));
  EXPECT_EQ(IpAddr::v4(10, 1, 2, 3).v6_bytes(), mapped->v6_bytes());
  // An IPv6 address that is not mapped comes back from unmapped() as it was.
  EXPECT_EQ(IpAddr::parse("::1")->unmapped(), *IpAddr::parse("::1"));
  EXPECT_EQ((SocketAddr{*IpAddr::parse("::1"), 53}).to_string(), "[::1]:53");
}

TEST(IpAddr, EmbeddedNulIsNotAnAddress) {
  using namespace std::string_view_literals;
  // The sv suffix keeps all 12 characters; a plain literal would end at the NUL and read as the
  // valid 1.2.3.4.
  EXPECT_FALSE(IpAddr::parse("1.2.3.4\0junk"sv));
  EXPECT_FALSE(IpAddr::parse("::1\0junk"sv));
}

}  // namespace
}  // namespace kuvo_common
