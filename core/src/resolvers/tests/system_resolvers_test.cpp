/*
 * Checks how default gateways are read from a route dump and how they join the nameservers from
 * files in one list. route() builds the raw message bodies for both tests, so no real routing
 * table is touched.
 */
#include "core/src/resolvers/system_resolvers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "tests/lib/temp_dir.h"

namespace kuvocore {
namespace {

// A route message body: the 12-byte header with its destination length, then the
// attributes given as (type, IPv4 text).
std::vector<std::uint8_t> route(std::uint8_t destination_length,
                                std::initializer_list<std::pair<std::uint16_t, const char*>> attributes) {
  std::vector<std::uint8_t> body(12, 0);
  body[0] = AF_INET;
  body[1] = destination_length;
  for (const auto& [type, text] : attributes) {
    in_addr address{};
    ::inet_pton(AF_INET, text, &address);
    // The length covers the 4-byte attribute header and the 4-byte address. Being a multiple of
    // four, it needs no padding before the next attribute.
    const std::uint16_t length = 8;
    std::uint8_t attribute[8];
    // Length and type are copied in host byte order, as netlink has them, while the address stays
    // in the network order that inet_pton wrote.
    std::memcpy(attribute, &length, 2);
    std::memcpy(attribute + 2, &type, 2);
    std::memcpy(attribute + 4, &address, 4);
    body.insert(body.end(), attribute, attribute + 8);
  }
  return body;
}

TEST(DefaultGateways, TakesTheGatewaysOfDefaultRoutesOnly) {
  // Type 1 carries the destination and type 5 the gateway. The third route is default despite its
  // length of 32, because its destination is 0.0.0.0.
  const std::vector<std::vector<std::uint8_t>> dump = {
      route(24, {{1, "10.77.0.0"}}),                   // a subnet: not default
      route(0, {{5, "10.77.0.1"}}),                    // default by length
      route(32, {{1, "0.0.0.0"}, {5, "10.88.0.1"}}),   // default by destination
      route(0, {}),                                    // default without a gateway
      route(16, {{1, "10.0.0.0"}, {5, "10.99.0.1"}}),  // a gateway, but not default
      std::vector<std::uint8_t>(8, 0),                 // shorter than a header
  };
  std::vector<std::string> found;
  for (const Ipv4 gateway : default_gateways(dump)) found.push_back(ipv4_text(gateway));
  EXPECT_EQ(found, (std::vector<std::string>{"10.77.0.1", "10.88.0.1"}));
}

TEST(SystemResolvers, FilesInOrderThenGateways) {
  kuvo_test::TempDir dir("kuvo-resolvers");
  std::ofstream(dir / "a") << "nameserver 127.0.0.53\n";
  std::ofstream(dir / "b") << "nameserver 10.0.0.9\nnameserver ::1\n";
  // The views in the file list point into these strings, so they must live through the call.
  const std::string a = (dir / "a").string(), b = (dir / "b").string(), missing = (dir / "none").string();
  const std::vector<std::string_view> files = {a, missing, b};
  // The missing file sits between the two others to show that it is passed over without ending the
  // list.
  const auto list = system_resolvers(files, [] {
    return std::vector<std::vector<std::uint8_t>>{route(0, {{5, "10.77.0.1"}})};
  });
  // Guards the indexing below. Loopback and IPv6 entries stay in this list; resolver_candidates is
  // what drops them.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(ipv4_text(std::get<Ipv4>(list[0])), "127.0.0.53");
  EXPECT_EQ(ipv4_text(std::get<Ipv4>(list[1])), "10.0.0.9");
  EXPECT_TRUE(std::holds_alternative<Ipv6>(list[2]));
  EXPECT_EQ(ipv4_text(std::get<Ipv4>(list[3])), "10.77.0.1");
}

}  // namespace
}  // namespace kuvocore
