// The route section, route and DNS rules, and their shared conditions.
#include <gtest/gtest.h>

#include "kuvo-core/config/config.h"
#include "kuvo-core/config/reader.h"
#include "kuvo-core/config/tests/documents.h"

namespace kuvo_core::config {
namespace {

using testing::reading_error;
using testing::typed;

using Texts = Listable<std::string>;

// Wraps one rule in a full document, so the conditions pass through the same reading as a real
// file. With no rule read, an empty RuleMatch comes back instead of an index into an empty vector,
// and the caller's comparison reports the failure.
RuleMatch route_match(std::string_view rule) {
  const Config c = typed(std::string(R"({"route": {"rules": [)") + std::string(rule) + "]}}");
  return c.route.rules.empty() ? RuleMatch{} : c.route.rules[0].match;
}

TEST(Route, EmptyOrMissing) {
  EXPECT_EQ(typed("{}").route, Route{});
  EXPECT_EQ(typed(R"({"route": {}})").route, Route{});
  // An empty array is as good as an empty object here: no position is filled, so each field keeps
  // its default.
  EXPECT_EQ(typed(R"({"route": []})").route, Route{});
  // `Rules` is not `rules`.
  EXPECT_EQ(typed(R"({"route": {"Rules": [{"outbound": "x"}]}})").route, Route{});
  // A null `final` counts as absent. The flags of the route and its rules are stricter: the Faults
  // cases expect an error for null there.
  EXPECT_EQ(typed(R"({"route": {"final": null}})").route.final, std::nullopt);
  // A route may be written as an array of its fields in order. The outer array is the route, its
  // first element is the rule list, and that list holds one rule.
  EXPECT_EQ(typed(R"({"route": [[{"outbound": "x"}]]})").route,
            (Route{.rules = {RouteRule{.outbound = "x"}}}));
}

TEST(Route, RuleConditions) {
  RuleMatch expected;
  expected.domain = Texts::one("example.com");
  expected.domain_suffix = Texts::list({"a.example", "b.example"});
  expected.domain_keyword = Texts::list({"ads"});
  expected.ip_cidr = Texts::one("10.0.0.0/8");
  expected.source_ip_cidr = Texts::one("172.16.0.0/12");
  expected.ip_is_private = true;
  expected.ip_version = 6;
  expected.network = Texts::one("udp");
  expected.port = Listable<std::uint16_t>::list({80, 443});
  expected.port_range = Texts::one("1000:2000");
  expected.protocol = Texts::one("quic");
  // Reading keeps the spelling of each entry: 28 stays a number and "28" stays text, so they are
  // two different values here. Turning them into codes is left to query_type_code.
  expected.query_type = Listable<QueryType>::list(
      {QueryType{std::uint16_t{1}}, QueryType{"AAAA"}, QueryType{std::uint16_t{28}}, QueryType{"28"}});
  expected.package_name = Texts::one("org.example");
  expected.process_name = Texts::one("curl");
  expected.process_path = Texts::one("/usr/bin/curl");
  expected.process_path_regex = Texts::one("^/usr/");
  expected.rule_set = Texts::list({"geo", "ads"});
  expected.invert = true;
  expected.no_domain = true;
  // The last key, "domian", matches no condition and has no counterpart in the expected value, so
  // an unknown key must be passed over without an error and without touching `domain`.
  EXPECT_EQ(route_match(R"({
    "domain": "example.com", "domain_suffix": ["a.example", "b.example"], "domain_keyword": ["ads"],
    "ip_cidr": "10.0.0.0/8", "source_ip_cidr": "172.16.0.0/12", "ip_is_private": true,
    "ip_version": 6, "network": "udp", "port": [80, 443], "port_range": "1000:2000",
    "protocol": "quic", "query_type": [1, "AAAA", 28, "28"], "package_name": "org.example",
    "process_name": "curl", "process_path": "/usr/bin/curl", "process_path_regex": "^/usr/",
    "rule_set": ["geo", "ads"], "invert": true, "no_domain": true, "domian": "misspelt"
  })"),
            expected);
}

TEST(Route, ListableForms) {
  // A bare value and a list of one are both accepted, and is_one() still tells which form the
  // document used.
  EXPECT_TRUE(route_match(R"({"domain": "a"})").domain.is_one());
  EXPECT_EQ(route_match(R"({"domain": "a"})").domain, Texts::one("a"));
  EXPECT_EQ(route_match(R"({"domain": ["a"]})").domain, Texts::list({"a"}));
  EXPECT_FALSE(route_match(R"({"domain": ["a"]})").domain.is_one());
  // An empty array is the same as a missing key.
  EXPECT_EQ(route_match(R"({"domain": []})").domain, Texts{});
  EXPECT_TRUE(route_match(R"({"domain": []})").domain.empty());
  EXPECT_EQ(route_match(R"({"port": 443})").port, Listable<std::uint16_t>::one(443));
  // Both ends of the 16-bit range are valid ports for the reader; 70000 and -1 in the refused list
  // below fall outside it.
  EXPECT_EQ(route_match(R"({"port": [0, 65535]})").port, Listable<std::uint16_t>::list({0, 65535}));
  // The name is stored in the case it was written in, not folded to "AAAA".
  EXPECT_EQ(route_match(R"({"query_type": "aaaa"})").query_type, Listable<QueryType>::one("aaaa"));

  // Each value fits neither form, a single item or a flat list of items. Text is not converted to
  // a number, 443.0 is not an integer although it is whole, one bad element spoils its list,
  // [[80]] is nested one level too deep, and null is not taken for a missing key.
  const std::string_view refused[] = {
      R"({"port": "443"})",       R"({"port": 70000})",        R"({"port": -1})",
      R"({"port": 443.0})",       R"({"port": [80, "443"]})",  R"({"port": null})",
      R"({"port": [[80]]})",      R"({"domain": 1})",          R"({"domain": null})",
      R"({"domain": ["a", 1]})",  R"({"domain": {}})",         R"({"query_type": 65536})",
      R"({"query_type": [1.0]})", R"({"query_type": [null]})", R"({"rule_set": true})",
  };
  for (const auto rule : refused) {
    const std::string doc = std::string(R"({"route": {"rules": [)") + std::string(rule) + "]}}";
    // Both forms are tried before giving up, so the message is the same whatever was wrong with
    // the value. The streamed rule is what identifies a failing case.
    EXPECT_EQ(reading_error(doc), "data did not match any variant of untagged enum Listable") << rule;
  }
}

TEST(Route, Faults) {
  struct Case {
    std::string_view route;
    std::string_view error;
  };
  // The messages name the kind of value found and the kind wanted, but not the key. A u8 ends at
  // 255, so 256 is the right type with a bad value, while 4.0 is already the wrong type. The array
  // of six elements is refused for its length, since a Route has five positions.
  const Case cases[] = {
      {R"({"rules": {}})", "invalid type: map, expected a sequence"},
      {R"({"rules": [[]]})", "invalid type: sequence, expected struct RouteRule"},
      {R"({"rules": ["direct"]})", "invalid type: string, expected struct RouteRule"},
      {R"({"rules": [{"sniffer": "tls"}]})", "invalid type: string, expected a sequence"},
      {R"({"rules": [{"sniffer": null}]})", "invalid type: null, expected a sequence"},
      {R"({"rules": [{"outbound": 1}]})", "invalid type: integer, expected a string"},
      {R"({"rules": [{"ip_is_private": null}]})", "invalid type: null, expected a boolean"},
      {R"({"rules": [{"invert": null}]})", "invalid type: null, expected a boolean"},
      {R"({"rules": [{"no_domain": "true"}]})", "invalid type: string, expected a boolean"},
      {R"({"rules": [{"ip_version": 256}]})", "invalid value: integer out of range, expected u8"},
      {R"({"rules": [{"ip_version": 4.0}]})", "invalid type: floating point, expected u8"},
      {R"({"rules": [{"ip_version": "4"}]})", "invalid type: string, expected u8"},
      {R"({"rule_set": [5]})", "invalid type: integer, expected struct RuleSetSource"},
      {R"({"rule_set": [{"path": 5}]})", "invalid type: integer, expected path string"},
      {R"({"rule_set": {}})", "invalid type: map, expected a sequence"},
      {R"({"auto_detect_interface": null})", "invalid type: null, expected a boolean"},
      {R"([[], null, [], false, null, 1])",
       "invalid length 6, expected struct Route with at most 5 elements"},
      {R"("rules")", "invalid type: string, expected struct Route"},
  };
  for (const auto& c : cases) {
    // The case supplies the whole value of "route" rather than its members, which lets arrays and
    // plain strings be tried as well as objects.
    const std::string doc = std::string(R"({"route": )") + std::string(c.route) + "}";
    EXPECT_EQ(reading_error(doc), c.error) << c.route;
  }
}

TEST(Route, RuleParts) {
  const Route r = typed(R"({"route": {"rules": [
    {"outbound": "proxy", "action": "route", "sniffer": ["tls"], "domain": "a"},
    {"action": "hijack-dns", "sniffer": []}
  ], "rule_set": [["remote", "geo"]]}})")
                      .route;
  // An ASSERT, because the lines below index the rules and must not run on a shorter vector.
  ASSERT_EQ(r.rules.size(), 2u);
  EXPECT_EQ(r.rules[0].outbound, "proxy");
  EXPECT_EQ(r.rules[0].action, "route");
  EXPECT_EQ(r.rules[0].sniffer, std::vector<std::string>{"tls"});
  EXPECT_EQ(r.rules[0].match.domain, Texts::one("a"));
  // The empty "sniffer" list leaves the same value as no key at all, so a rule with only an action
  // compares equal.
  EXPECT_EQ(r.rules[1], (RouteRule{.action = "hijack-dns"}));
  // The rule set was given as an array, so its values are matched by position: type first, then
  // tag.
  EXPECT_EQ(r.rule_set, std::vector{(RuleSetSource{.type = "remote", .tag = "geo"})});
}

// A rule's own keys are read as they come; its conditions only when the object
// ends, so a fault in an own key wins over one in a condition that sorts earlier.
TEST(Route, RuleOwnKeysAreReadFirst) {
  struct Case {
    std::string_view doc;
    std::string_view error;
  };
  // In the first case "domain" is faulty and comes first, yet the error is about "sniffer", an own
  // key. The second case has only conditions, so the Listable error surfaces. For the byte order,
  // "invert" and "ip_is_private" differ at their second letter and 'n' is below 'p', hence the
  // complaint about an integer and not a string. For DNS rules, "server" and "rewrite_ttl" are own
  // keys.
  const Case cases[] = {
      {R"({"route": {"rules": [{"domain": 5, "sniffer": "x"}]}})",
       "invalid type: string, expected a sequence"},
      {R"({"route": {"rules": [{"domain": 5, "port": "x"}]}})",
       "data did not match any variant of untagged enum Listable"},
      // Among the conditions, byte order: "invert" before "ip_is_private".
      {R"({"route": {"rules": [{"ip_is_private": "x", "invert": 1}]}})",
       "invalid type: integer, expected a boolean"},
      {R"({"dns": {"rules": [{"domain": 5, "server": 1}]}})", "invalid type: integer, expected a string"},
      {R"({"dns": {"rules": [{"domain": 5, "rewrite_ttl": -1}]}})",
       "invalid value: negative integer, expected u32"},
  };
  for (const auto& c : cases) EXPECT_EQ(reading_error(c.doc), c.error) << c.doc;
}

// A parsed tree never holds a key twice, but the condition reader is also handed
// entries collected by hand; it refuses a repeated condition.
TEST(Route, RepeatedConditionIsRefused) {
  // The braces make `b` an array holding one string. That is a valid list for "domain", so only
  // the repetition can cause the refusal.
  const nlohmann::json a = "a", b = {"b"};
  RuleMatch match;
  const auto st = reading::read_rule_match({{"domain", &a}, {"other", &a}, {"domain", &b}}, match);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "duplicate field `domain`");
  // The error points at the second value itself, compared by address, so the JSON values have to
  // outlive the status.
  EXPECT_EQ(st.error().at, &b);
}

TEST(DnsRules, OwnKeysAndConditions) {
  // The server is given by position with nulls for the two fields it leaves unset. "outbound"
  // belongs to route rules; in a DNS rule it is skipped, and the expected rule below has no trace
  // of it.
  const Dns dns = typed(R"({"dns": {
    "servers": [["dns-fake", "fakeip", null, null, "198.18.0.0/15"]],
    "rules": [{"query_type": ["A", "aaaa", "ANY", 65], "server": "dns-fake", "rewrite_ttl": 1,
               "action": "route", "outbound": "ignored"}]
  }})")
                      .dns;
  EXPECT_EQ(dns.servers,
            std::vector{(DnsServer{"dns-fake", "fakeip", std::nullopt, std::nullopt, "198.18.0.0/15"})});
  ASSERT_EQ(dns.rules.size(), 1u);
  DnsRule expected{.action = "route", .rewrite_ttl = 1, .server = "dns-fake"};
  expected.match.query_type = Listable<QueryType>::list(
      {QueryType{"A"}, QueryType{"aaaa"}, QueryType{"ANY"}, QueryType{std::uint16_t{65}}});
  EXPECT_EQ(dns.rules[0], expected);

  // Entries without a code are dropped rather than failing the rule: "A" gives 1, "aaaa" gives 28,
  // "ANY" gives nothing and 65 passes through, which leaves three codes from four entries.
  std::vector<std::uint16_t> codes;
  for (const QueryType& q : dns.rules[0].match.query_type.items()) {
    if (auto code = query_type_code(q)) codes.push_back(*code);
  }
  EXPECT_EQ(codes, (std::vector<std::uint16_t>{1, 28, 65}));
}

TEST(QueryTypeCode, NamesAndNumbers) {
  struct Case {
    QueryType type;
    std::optional<std::uint16_t> code;
  };
  // Numbers come back unchanged over the full 16-bit range, and names match in any letter case.
  // Text has to be exactly a known name: "28" is not parsed as a number, the space in " A" is not
  // trimmed, and bytes outside ASCII match nothing.
  const Case cases[] = {
      {std::uint16_t{0}, 0},
      {std::uint16_t{65535}, 65535},
      {"A", 1},
      {"ns", 2},
      {"Cname", 5},
      {"ptr", 12},
      {"MX", 15},
      {"txt", 16},
      {"AaAa", 28},
      {"SRV", 33},
      {"svcb", 64},
      {"HTTPS", 65},
      {"ANY", std::nullopt},
      {"", std::nullopt},
      {"28", std::nullopt},
      {" A", std::nullopt},
      {"\xc3\xa0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(query_type_code(c.type), c.code);
  // The explicit length keeps the NUL inside the string. Built from the literal alone, the text
  // would stop at "A" and give code 1.
  EXPECT_EQ(query_type_code(QueryType{std::string("A\0", 2)}), std::nullopt);
}

}  // namespace
}  // namespace kuvo_core::config
