#include "kuvo-engine/intake/node_names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kuvo-common/log_capture.h"
#include "kuvo-engine/intake/tests/ip_text.h"

namespace kuvoengine {
namespace {

using kuvo_common::IpAddr;
using nlohmann::json;

using testing_support::ip;

TEST(NodeHostNames, ListsDistinctNamesAndSkipsAddressesAndOddElements) {
  struct Case {
    std::string_view name;
    std::string_view document;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"not an object", R"([{"outbounds":[{"server":"a.example"}]}])", {}},
      {"no outbounds", R"({"inbounds":[]})", {}},
      {"outbounds not an array", R"({"outbounds":{"server":"a.example"}})", {}},
      {"order of first appearance, duplicates once",
       R"({"outbounds":[{"server":"b.example"},{"server":"a.example"},{"server":"b.example"}]})",
       {"b.example", "a.example"}},
      {"address literals are not names",
       R"({"outbounds":[{"server":"203.0.113.7"},{"server":"2001:db8::1"},{"server":"[2001:db8::1]"},
                        {"server":"::ffff:192.0.2.1"},{"server":"203.0.113.007"}]})",
       {"[2001:db8::1]", "203.0.113.007"}},
      {"only non-empty texts",
       R"({"outbounds":[{"server":""},{"server":null},{"server":7},{"tag":"direct"},"x.example",
                        {"server":"c.example"}]})",
       {"c.example"}},
      {"compared byte for byte",
       R"({"outbounds":[{"server":"A.example"},{"server":"a.example"}]})",
       {"A.example", "a.example"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(node_host_names(json::parse(c.document)), c.names) << c.name;
  }
}

TEST(PinNodeAddresses, RewritesServerAndSetsTheTlsNameOnlyWhereItIsMissing) {
  // The tls values cover the shapes that matter: absent, already named, null, empty name, name of
  // the wrong type, and not an object.
  const json tree = json::parse(R"({"outbounds":[
      {"tag":"a","server":"node.example","server_port":443},
      {"tag":"b","server":"node.example","tls":{"enabled":true,"server_name":"front.example"}},
      {"tag":"c","server":"node.example","tls":null},
      {"tag":"d","server":"node.example","tls":{"enabled":true,"server_name":""}},
      {"tag":"e","server":"node.example","tls":{"insecure":true,"server_name":5}},
      {"tag":"f","server":"other.example","tls":"weird"},
      {"tag":"g","server":"203.0.113.7"},
      {"tag":"h","server":"2001:db8::1"},
      {"tag":"i","type":"direct"}
    ],"route":{"final":"a"}})");
  const NodeAddressMap addresses = {{"node.example", ip("192.0.2.10")},
                                    {"other.example", ip("2001:db8::20")}};

  const auto pinned = pin_node_addresses(tree, addresses);

  // Once server holds an address, the host name would be lost to TLS, so it moves to server_name.
  // An absent tls is created enabled (a), and an empty or non-text name is replaced (d, e). A
  // usable name stays (b), as do a tls that is null or a string (c, f).
  const json expected = json::parse(R"({"outbounds":[
      {"tag":"a","server":"192.0.2.10","server_port":443,"tls":{"enabled":true,"server_name":"node.example"}},
      {"tag":"b","server":"192.0.2.10","tls":{"enabled":true,"server_name":"front.example"}},
      {"tag":"c","server":"192.0.2.10","tls":null},
      {"tag":"d","server":"192.0.2.10","tls":{"enabled":true,"server_name":"node.example"}},
      {"tag":"e","server":"192.0.2.10","tls":{"insecure":true,"server_name":"node.example"}},
      {"tag":"f","server":"2001:db8::20","tls":"weird"},
      {"tag":"g","server":"203.0.113.7"},
      {"tag":"h","server":"2001:db8::1"},
      {"tag":"i","type":"direct"}
    ],"route":{"final":"a"}})");
  EXPECT_EQ(pinned.tree, expected);
  EXPECT_EQ(pinned.node_addresses, (std::vector<IpAddr>{ip("192.0.2.10"), ip("203.0.113.7"),
                                                        ip("2001:db8::1"), ip("2001:db8::20")}));
}

TEST(PinNodeAddresses, LeavesUnresolvedNamesAndWarns) {
  kuvo_common::LogCapture log;
  const json tree = json::parse(R"({"outbounds":[{"server":"lost.example"},{"server":"198.51.100.1"}]})");
  const auto pinned = pin_node_addresses(tree, {});
  EXPECT_EQ(pinned.tree, tree);
  // The unresolved name adds no address, while the literal beside it is still collected.
  EXPECT_EQ(pinned.node_addresses, std::vector<IpAddr>{ip("198.51.100.1")});
  EXPECT_THAT(log.messages(), testing::ElementsAre("имя ноды «lost.example» не разрешилось"));

  // Documents without an outbounds array come back unchanged, even though the map has an entry.
  for (const char* document : {"[1,2]", R"({"outbounds":null})", "{}"}) {
    const auto untouched = pin_node_addresses(json::parse(document), {{"x", ip("192.0.2.1")}});
    EXPECT_EQ(untouched.tree, json::parse(document));
    EXPECT_TRUE(untouched.node_addresses.empty());
  }
}

TEST(FakeRange, CoversExactly198_18Slash15) {
  for (const char* inside : {"198.18.0.0", "198.18.0.5", "198.19.255.255"}) {
    EXPECT_TRUE(is_fake_range_address(ip(inside))) << inside;
  }
  // The neighbours on both sides, the first two octets swapped, and the IPv4-mapped form, which
  // does not count as fake.
  for (const char* outside :
       {"198.17.255.255", "198.20.0.0", "18.198.0.1", "::ffff:198.18.0.1", "2001:db8::"}) {
    EXPECT_FALSE(is_fake_range_address(ip(outside))) << outside;
  }
}

}  // namespace
}  // namespace kuvoengine
