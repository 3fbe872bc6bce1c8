#include "kuvo-net/dns/server_addr.h"

#include <gtest/gtest.h>

namespace kuvo_net::dns {
namespace {

TEST(ParseDnsServerAddr, Forms) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> addr;  // SocketAddr text form, or nothing
  };
  const Case cases[] = {
      {"192.0.2.53", "192.0.2.53:53"},
      {"192.0.2.53:5353", "192.0.2.53:5353"},
      {"192.0.2.53:0053", "192.0.2.53:53"},
      {"2001:db8::53", "[2001:db8::53]:53"},
      {"::1", "[::1]:53"},
      {"[2001:db8::53]:5353", "[2001:db8::53]:5353"},
      {"::ffff:192.0.2.1", "[::ffff:192.0.2.1]:53"},
      // Everything else gives nothing.
      {"", std::nullopt},
      {"dns.example", std::nullopt},
      {"dns.example:53", std::nullopt},
      {"[2001:db8::53]", std::nullopt},
      {"[192.0.2.53]:53", std::nullopt},
      {"2001:db8::53:5353x", std::nullopt},
      {"192.0.2.53:", std::nullopt},
      {"192.0.2.53:65536", std::nullopt},
      {"192.0.2.53:+53", std::nullopt},
      {"192.0.2.053", std::nullopt},
      {"192.0.2.53 ", std::nullopt},
      {"fe80::1%2", std::nullopt},
      {"[fe80::1%eth0]:53", std::nullopt},
      {std::string_view("192.0.2.53\0x", 12), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto addr = parse_dns_server_addr(c.text);
    if (!c.addr) {
      EXPECT_FALSE(addr) << c.text << " gave " << addr->to_string();
    } else {
      ASSERT_TRUE(addr) << c.text;
      EXPECT_EQ(addr->to_string(), *c.addr) << c.text;
    }
  }
}

// "1::53" could read as the address 1:: with port 53, but an IPv6 address with a port
// needs brackets: the whole text is the address.
TEST(ParseDnsServerAddr, UnbracketedIpv6IsNeverSplitAtAColon) {
  const auto addr = parse_dns_server_addr("1::53");
  ASSERT_TRUE(addr);
  EXPECT_EQ(addr->to_string(), "[1::53]:53");
}

}  // namespace
}  // namespace kuvo_net::dns
