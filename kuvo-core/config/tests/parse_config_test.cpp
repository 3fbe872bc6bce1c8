/*
 * Runs small JSON documents through parse_config and checks both halves of the result: the typed
 * Config and the tunnel address, prefix and MTU taken from the inbounds. Failures are matched by
 * message, because the wording shows which stage refused the document: writing the tree out, the
 * typed reading, or the later search for a tunnel. Tests that need the exact document or position
 * use parse_text; typed and reading_error first add a tunnel inbound where `inbounds` is absent.
 * Most tests are tables of cases, and an ASSERT that fails in a loop ends that test, so later rows
 * are not run.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>

#include "kuvo-core/config/config.h"
#include "kuvo-core/config/tests/documents.h"

namespace kuvo_core::config {
namespace {

using testing::parse_text;
using testing::reading_error;
using testing::typed;

// Compared as the whole message. It has no "конфиг: " in front, unlike the reading failures below,
// so a document refused at the typed stage cannot pass for one that lacks a usable tunnel.
constexpr std::string_view kNoTun = "в конфиге нет инбаунда туннеля с адресом";

TEST(ParseConfig, SmallestDocumentTakesEveryDefault) {
  const auto parsed = parse_text(R"({"inbounds":[{"type":"tun","address":["172.25.213.1/30"]}]})");
  ASSERT_TRUE(parsed) << parsed.error().text;
  EXPECT_EQ(parsed->tun_address, kuvo_common::IpAddr::v4(172, 25, 213, 1));
  EXPECT_EQ(parsed->tun_prefix, 30);
  EXPECT_EQ(parsed->tun_mtu, 1420u);

  // Comparing the whole Config catches a field that parsing filled although the document did not
  // mention it.
  Config expected;
  expected.inbounds.push_back(Inbound{.type = "tun", .address = {"172.25.213.1/30"}});
  EXPECT_EQ(parsed->config, expected);
  // `expected` takes its defaults from the same types as the parsed value, so a changed default
  // could alter both sides and still compare equal. These literals pin the values themselves.
  EXPECT_EQ(parsed->config.log.level, "info");
  EXPECT_FALSE(parsed->config.experimental.cache_file.enabled);
  EXPECT_EQ(parsed->config.experimental.stats_api.external_controller, "");
}

// Which entry of the tunnel inbound's `address` gives the address and prefix.
TEST(ParseConfig, TunnelAddressEntries) {
  struct Case {
    std::string_view addresses;               // the JSON array
    std::optional<std::string_view> address;  // nothing: the document fails
    // Read only when `address` is set; rows that must fail leave it at 0.
    int prefix = 0;
  };
  // Entries are tried in order, and an unusable one is skipped rather than failing the document:
  // in the second row the first entry has no prefix, the second no valid address, and the third is
  // taken. The prefix may have one plus sign or leading zeros, while the address may not ("213.01"
  // is refused). The 256 and 300 rows guard against narrowing: cut to eight bits, 256 would become
  // 0, a valid prefix.
  const Case cases[] = {
      {R"(["172.25.213.1/30"])", "172.25.213.1", 30},
      {R"(["172.25.213.1", "bad/30", "172.25.213.1/30"])", "172.25.213.1", 30},
      {R"(["172.25.213.1/+30"])", "172.25.213.1", 30},
      {R"(["172.25.213.1/030"])", "172.25.213.1", 30},
      {R"(["0.0.0.0/0"])", "0.0.0.0", 0},
      {R"(["172.25.213.1/32"])", "172.25.213.1", 32},
      {R"(["fd00::1/64"])", "fd00::1", 64},
      {R"(["fd00::1/128"])", "fd00::1", 128},
      {R"(["::ffff:10.0.0.1/120"])", "::ffff:10.0.0.1", 120},
      // A prefix wider than its address is unusable; the next entry is taken.
      {R"(["172.25.213.1/33", "10.0.0.1/8"])", "10.0.0.1", 8},
      {R"(["fd00::1/129"])", std::nullopt},
      {R"(["172.25.213.1/300"])", std::nullopt},
      {R"(["172.25.213.1/256"])", std::nullopt},
      {R"(["172.25.213.1/-1"])", std::nullopt},
      {R"(["172.25.213.1/"])", std::nullopt},
      {R"(["172.25.213.1/+"])", std::nullopt},
      {R"(["172.25.213.1/++30"])", std::nullopt},
      {R"(["172.25.213.1/3 0"])", std::nullopt},
      {R"(["172.25.213.1/30/1"])", std::nullopt},
      {R"(["172.25.213.01/30"])", std::nullopt},
      {R"([" 172.25.213.1/30"])", std::nullopt},
      {R"(["172.25.213/30"])", std::nullopt},
      {R"(["[fd00::1]/64"])", std::nullopt},
      {R"(["fe80::1%eth0/64"])", std::nullopt},
      {R"(["172.25.213.1\u0000/30"])", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string doc =
        std::string(R"({"inbounds":[{"type":"tun","address":)") + std::string(c.addresses) + "}]}";
    const auto parsed = parse_text(doc);
    if (!c.address) {
      ASSERT_FALSE(parsed) << c.addresses;
      EXPECT_EQ(parsed.error().text, kNoTun) << c.addresses;
      // A failed result holds no value, so the checks below must not be reached for it.
      continue;
    }
    ASSERT_TRUE(parsed) << c.addresses << ": " << parsed.error().text;
    EXPECT_EQ(parsed->tun_address, *kuvo_common::IpAddr::parse(*c.address)) << c.addresses;
    EXPECT_EQ(parsed->tun_prefix, c.prefix) << c.addresses;
  }
}

// Only the first "tun" inbound is consulted, for its address and its MTU.
TEST(ParseConfig, TheFirstTunnelInboundDecides) {
  struct Case {
    std::string_view doc;
    std::optional<std::string_view> address;
    std::uint32_t mtu = 0;
  };
  // An unusable address in the first "tun" inbound fails the document even when a second one is
  // good, whereas inbounds of another type are passed over. An absent or null MTU gives 1420, but
  // an explicit 0 stays 0, so zero must not be treated as "not set".
  const Case cases[] = {
      {R"({})", std::nullopt},
      {R"({"inbounds":[]})", std::nullopt},
      {R"({"inbounds":[{"type":"tun"}]})", std::nullopt},
      {R"({"inbounds":[{"type":"tun","address":[]}]})", std::nullopt},
      {R"({"inbounds":[{"type":"TUN","address":["10.0.0.1/30"]}]})", std::nullopt},
      {R"({"inbounds":[{"type":"tun","address":["bad"]},{"type":"tun","address":["10.0.0.1/30"]}]})",
       std::nullopt},
      {R"({"inbounds":[{"type":"tun","address":["10.0.0.1/30"],"mtu":1500},
                       {"type":"tun","address":["10.9.0.1/24"],"mtu":9000}]})",
       "10.0.0.1", 1500},
      {R"({"inbounds":[{"type":"mixed","address":["10.9.0.1/24"],"mtu":9000},
                       {"type":"tun","address":["10.0.0.1/30"]}]})",
       "10.0.0.1", 1420},
      {R"({"inbounds":[{"type":"tun","address":["10.0.0.1/30"],"mtu":9000}]})", "10.0.0.1", 9000},
      {R"({"inbounds":[{"type":"tun","address":["10.0.0.1/30"],"mtu":null}]})", "10.0.0.1", 1420},
      {R"({"inbounds":[{"type":"tun","address":["10.0.0.1/30"],"mtu":0}]})", "10.0.0.1", 0},
      {R"({"inbounds":[{"type":"tun","address":["10.0.0.1/30"],"mtu":4294967295}]})", "10.0.0.1", 4294967295},
  };
  for (const auto& c : cases) {
    // parse_text is needed here: with_tun would add a tunnel to the `{}` row and make it succeed.
    const auto parsed = parse_text(c.doc);
    if (!c.address) {
      ASSERT_FALSE(parsed) << c.doc;
      EXPECT_EQ(parsed.error().text, kNoTun) << c.doc;
      continue;
    }
    ASSERT_TRUE(parsed) << c.doc << ": " << parsed.error().text;
    EXPECT_EQ(parsed->tun_address, *kuvo_common::IpAddr::parse(*c.address)) << c.doc;
    EXPECT_EQ(parsed->tun_mtu, c.mtu) << c.doc;
  }
}

TEST(ParseConfig, TypedReadingFailsBeforeTheTunnelIsLookedFor) {
  // This document has two reasons to fail, a number in `final` and no tunnel at all. Getting the
  // first message proves the order of the stages.
  const auto parsed = parse_text(R"({"route":{"final":1}})");
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(
      parsed.error().text.starts_with("конфиг: конфиг не разобран: invalid type: integer, expected a string"))
      << parsed.error().text;
  EXPECT_EQ(ConfigError::kind, "config");
}

// The position is the column just after the offending value in the compact text
// (keys sorted, no blanks), whatever the file's own layout.
TEST(ParseConfig, FailurePositionIsInTheCompactText) {
  struct Case {
    std::string_view doc;
    std::string_view text;
  };
  // In the second row the compact text is {"dns":{},"log":{"level":1}}: `dns` sorts before `log`,
  // and the 1 is character 26. Documents go in through parse_text because an added `inbounds`
  // would sort before `log` and `outbounds` and shift their columns.
  const Case cases[] = {
      {R"({"inbounds":[{"mtu":"x"}]})",
       "конфиг: конфиг не разобран: invalid type: string, expected u32 at line 1 column 23"},
      {"{ \"log\": {\"level\": 1},\n  \"dns\": {} }",
       "конфиг: конфиг не разобран: invalid type: integer, expected a string at line 1 column 26"},
      // A missing field is reported at the end of its object.
      {R"({"outbounds":[{"cdn":{"host":"h"}}]})",
       "конфиг: конфиг не разобран: missing field `address` at line 1 column 33"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_text(c.doc);
    ASSERT_FALSE(parsed) << c.doc;
    EXPECT_EQ(parsed.error().text, c.text) << c.doc;
  }
}

// The file's text is parsed into a tree first: a key given twice counts once, with
// its last value, at every level.
TEST(ParseConfig, RepeatedKeysKeepTheLastValue) {
  const Config config = typed(R"({
    "log": {"level": "debug", "level": "warn"},
    "route": {"final": "a", "rules": [{"outbound": "a"}]},
    "route": {"rule_set": []},
    "dns": null,
    "dns": {"servers": [{"tag": "x", "tag": "y"}]}
  })");
  EXPECT_EQ(config.log.level, "warn");
  // The second `route` replaces the first whole, with no merging, so `final` and `rules` are gone
  // too.
  EXPECT_EQ(config.route, Route{});
  ASSERT_EQ(config.dns.servers.size(), 1u);
  EXPECT_EQ(config.dns.servers[0].tag, "y");
}

// Trees built in code rather than parsed: a positive integer may carry the signed
// kind, and the reader takes it all the same.
TEST(ParseConfig, TreesBuiltInCode) {
  // The literal 9000 is an int, which the library stores as a signed number, while its parser
  // stores a non-negative integer as unsigned. A reader that accepted just the unsigned kind would
  // pass the other tests and fail here.
  nlohmann::json tree = {{"inbounds", {{{"type", "tun"}, {"address", {"10.0.0.1/30"}}, {"mtu", 9000}}}}};
  auto parsed = parse_config(tree);
  ASSERT_TRUE(parsed) << parsed.error().text;
  EXPECT_EQ(parsed->tun_mtu, 9000u);

  tree["inbounds"][0]["mtu"] = -1;
  parsed = parse_config(tree);
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(parsed.error().text.starts_with(
      "конфиг: конфиг не разобран: invalid value: negative integer, expected u32"))
      << parsed.error().text;
}

TEST(ParseConfig, TreesThatCannotBeWrittenOut) {
  nlohmann::json bad_text = testing::with_tun("{}");
  // The byte 0xFF cannot occur in UTF-8 and the JSON parser would reject it, so the string is put
  // into the tree directly.
  bad_text["log"]["level"] = std::string("in\xff");
  auto parsed = parse_config(bad_text);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().text, "конфиг: invalid UTF-8 in a string");

  // Deep nesting under a key nobody reads: still refused, before any walk recurses.
  auto nested = [](int depth) {
    std::string text = R"({"inbounds":[{"type":"tun","address":["10.0.0.1/30"]}],"unknown":)";
    text += std::string(depth, '[') + std::string(depth, ']') + "}";
    return parse_text(text);
  };
  // These two depths bracket the limit without fixing its exact value. The library's parser does
  // not recurse, so the text with 50000 brackets still becomes a tree and the refusal comes from
  // parse_config.
  EXPECT_TRUE(nested(100));
  parsed = nested(50000);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().text, "конфиг: recursion limit exceeded");
}

// A failure names what was wrong, never the value that was there.
TEST(ParseConfig, FailuresDoNotEchoValues) {
  // Both values have the wrong type and share the prefix "hunter", so the search below catches an
  // echo of either one, whichever is read first.
  const auto parsed = parse_text(R"({"experimental":{"stats_api":{"secret":["hunter2"]}},
                                     "outbounds":[{"password":{"v":"hunter3"}}]})");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().text.find("hunter"), std::string::npos) << parsed.error().text;
  EXPECT_EQ(reading_error(R"({"outbounds":[{"server_port":"hunter2"}]})"),
            "invalid type: string, expected u16");
}

}  // namespace
}  // namespace kuvo_core::config
