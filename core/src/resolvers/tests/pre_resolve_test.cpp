/*
 * Runs a table of outbound documents through pre_resolve_outbound with a map-backed lookup, then
 * compares both the rewritten JSON and the lines on stderr. Both sides are compared as parsed
 * JSON, so spacing and key order in the table do not matter.
 */
#include "core/src/resolvers/pre_resolve.h"

#include <gtest/gtest.h>

#include "core/src/tests/fixtures.h"

namespace kuvocore {
namespace {

// clang-format off
constexpr std::string_view kCdnWarning = "[vpn] ⚠️ Адрес CDN не разрешён — туннель через него не поднимется.";
constexpr std::string_view kServerWarning = "[vpn] ⚠️ Предразрешение адреса сервера не удалось — ядро попробует само.";
// clang-format on

TEST(PreResolveOutbound, RewritesNamesAndKeepsTheRest) {
  struct Case {
    const char* outbound;
    const char* expected;
    // Expected stderr lines in order: when both names fail, the CDN warning comes before the
    // server one.
    std::vector<std::string> log;
  };
  const std::map<std::string, std::string> known = {{"node.example", "203.0.113.1"},
                                                    {"edge.example", "203.0.113.2"}};
  const Case cases[] = {
      {R"({"tag":"proxy","server":"node.example","tls":{"enabled":true}})",
       R"({"tag":"proxy","server":"203.0.113.1","tls":{"enabled":true,"server_name":"node.example"}})",
       {}},
      {R"({"server":"node.example","tls":{"server_name":"front.example"}})",
       R"({"server":"203.0.113.1","tls":{"server_name":"front.example"}})",
       {}},
      {R"({"server":"node.example"})", R"({"server":"203.0.113.1"})", {}},
      {R"({"server":"198.51.100.1","tls":{}})", R"({"server":"198.51.100.1","tls":{}})", {}},
      {R"({"server":"2001:db8::1"})", R"({"server":"2001:db8::1"})", {}},
      {R"({"server":"203.0.113.9","cdn":{"host":"edge.example","address":"old"}})",
       R"({"server":"203.0.113.9","cdn":{"host":"edge.example","address":"203.0.113.2"}})",
       {}},
      {R"({"server":"203.0.113.9","cdn":{"host":"198.51.100.7"}})",
       R"({"server":"203.0.113.9","cdn":{"host":"198.51.100.7","address":"198.51.100.7"}})",
       {}},
      {R"({"server":"lost.example","tls":{},"cdn":{"host":"gone.example"}})",
       R"({"server":"lost.example","tls":{},"cdn":{"host":"gone.example"}})",
       {std::string(kCdnWarning), std::string(kServerWarning)}},
      {R"({"server":7,"cdn":"edge.example"})", R"({"server":7,"cdn":"edge.example"})", {}},
  };
  for (const auto& c : cases) {
    auto outbound = nlohmann::json::parse(c.outbound);
    // A new capture for each row keeps one row's warnings out of the next row's count.
    testing::CapturedStderr log;
    pre_resolve_outbound(outbound, [&](const std::string& name) {
      const auto found = known.find(name);
      // An empty string stands for a failed lookup, as for lost.example and gone.example.
      return found == known.end() ? std::string() : found->second;
    });
    EXPECT_EQ(outbound, nlohmann::json::parse(c.expected)) << c.outbound;
    EXPECT_EQ(log.lines(), c.log) << c.outbound;
  }
}

}  // namespace
}  // namespace kuvocore
