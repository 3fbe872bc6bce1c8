/*
 * Checks how read_system_resolvers turns a resolv.conf into an ordered list of socket addresses,
 * and what it returns when nothing usable is found. Each case is written to a file in a temporary
 * folder and the whole list is compared, so order, ports and skipped lines all count. The fallback
 * resolver is expected alone, not appended to servers that were found.
 */
#include "kuvo-engine/intake/system_resolvers.h"

#include <gtest/gtest.h>

#include "kuvo-engine/intake/tests/temp_dir.h"
#include "kuvo/settings.h"

namespace kuvoengine {
namespace {

using kuvo_common::IpAddr;
using kuvo_common::SocketAddr;

// Dereferences the parse result unchecked, so pass only valid address literals.
SocketAddr at(std::string_view address, std::uint16_t port = 53) { return {*IpAddr::parse(address), port}; }

TEST(SystemResolvers, TakesEveryUsableNameserverLineInOrder) {
  const SocketAddr fallback = fallback_system_resolver();
  struct Case {
    std::string_view name;
    std::string_view text;
    std::vector<SocketAddr> servers;
  };
  // In the "unusable lines skipped" case a tab after the keyword, an upper-case keyword, a host
  // name, a trailing comment and a scoped address each rule out their line, which leaves only
  // 192.0.2.5. In the "not UTF-8" case one bad byte discards the entire file, including the good
  // line before it.
  const Case cases[] = {
      {"plain and with ports",
       "# comment\nsearch example\nnameserver 192.0.2.53\nnameserver [2001:db8::53]:5353\n"
       "nameserver 192.0.2.54:5300\nnameserver 2001:db8::54\n",
       {at("192.0.2.53"), at("2001:db8::53", 5353), at("192.0.2.54", 5300), at("2001:db8::54")}},
      {"blanks around, CRLF, more than three",
       "  nameserver   192.0.2.1 \r\n\u00a0nameserver 192.0.2.2\r\nnameserver 192.0.2.3\nnameserver "
       "192.0.2.4",
       {at("192.0.2.1"), at("192.0.2.2"), at("192.0.2.3"), at("192.0.2.4")}},
      {"unusable lines skipped",
       "nameserver\t192.0.2.1\nNAMESERVER 192.0.2.2\nnameserver resolver.example\nnameserver 192.0.2.3 # x\n"
       "nameserver fe80::1%eth0\nnameserver 192.0.2.5",
       {at("192.0.2.5")}},
      {"only comments", "# nameserver 192.0.2.1\n; nameserver 192.0.2.2\n", {fallback}},
      {"only tab-separated keywords", "nameserver\t192.0.2.1\nnameserver\t192.0.2.2\n", {fallback}},
      {"keyword alone", "nameserver \nnameserver", {fallback}},
      {"not UTF-8", "nameserver 192.0.2.1\n\xff\n", {fallback}},
  };
  testing_support::TempDir dir;
  for (const auto& c : cases) {
    testing_support::write_file(dir / "resolv.conf", c.text);
    EXPECT_EQ(read_system_resolvers(dir / "resolv.conf"), c.servers) << c.name;
  }
  EXPECT_EQ(read_system_resolvers(dir / "missing.conf"), std::vector<SocketAddr>{fallback});
}

TEST(SystemResolvers, FallbackIsTheBuiltInSettingOnPort53) {
  const auto setting = IpAddr::parse(kuvo::settings::fallback_system_resolver);
  // Stops the test here on an unparsable setting, because the next line dereferences it.
  ASSERT_TRUE(setting) << "FALLBACK_SYSTEM_RESOLVER must be an IP address";
  EXPECT_EQ(fallback_system_resolver(), (SocketAddr{*setting, 53}));
}

}  // namespace
}  // namespace kuvoengine
