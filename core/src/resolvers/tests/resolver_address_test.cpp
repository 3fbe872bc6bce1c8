/*
 * Checks how resolver addresses are parsed, recognised as loopback and reduced to IPv4 candidates.
 * The two helpers turn texts into parsed addresses and candidates back into texts, so the
 * expectations stay readable.
 */
#include "core/src/resolvers/resolver_address.h"

#include <gtest/gtest.h>

namespace kuvocore {
namespace {

std::vector<ResolverAddress> addresses(std::initializer_list<std::string_view> texts) {
  std::vector<ResolverAddress> parsed;
  // The result is dereferenced without a test, so each text passed here must parse.
  for (const auto text : texts) parsed.push_back(*parse_resolver_address(text));
  return parsed;
}

std::vector<std::string> texts(const std::vector<Ipv4>& list) {
  std::vector<std::string> out;
  for (const Ipv4 a : list) out.push_back(ipv4_text(a));
  return out;
}

TEST(ResolverCandidates, KeepsUsableIpv4InOrderOnce) {
  const auto list = addresses({"::ffff:10.0.0.1", "::1", "2001:db8::1", "0.0.0.0", "127.0.0.5", "169.254.1.1",
                               "224.0.0.251", "172.25.213.2", "192.168.1.1", "10.0.0.1", "8.8.8.8",
                               "172.25.213.4", "192.168.1.1"});
  EXPECT_EQ(texts(resolver_candidates(list)),
            (std::vector<std::string>{"10.0.0.1", "192.168.1.1", "8.8.8.8", "172.25.213.4"}));
}

TEST(ResolverAddress, ParsesAndTellsLoopback) {
  struct Case {
    std::string_view text;
    bool parses;
    bool loopback;
  };
  // The loopback flag is compared only for texts that parse; an address with a zone such as %eth0
  // does not.
  for (const Case c :
       {Case{"127.0.0.53", true, true}, Case{"::1", true, true}, Case{"::ffff:127.0.0.1", true, true},
        Case{"10.0.0.1", true, false}, Case{"fe80::1%eth0", false, false}, Case{"1.2.3", false, false},
        Case{"nameserver", false, false}}) {
    const auto parsed = parse_resolver_address(c.text);
    EXPECT_EQ(parsed.has_value(), c.parses) << c.text;
    if (parsed) {
      EXPECT_EQ(is_loopback(*parsed), c.loopback) << c.text;
    }
  }
}

}  // namespace
}  // namespace kuvocore
