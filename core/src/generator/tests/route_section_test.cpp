// The route section: the fixed frame, the plan's rules per mode, the UDP pass.
#include <gtest/gtest.h>

#include <string>

#include "core/src/generator/json_string_array.h"
#include "core/src/generator/process_rules.h"
#include "core/src/generator/site_lists.h"
#include "core/src/generator/tests/document_fixture.h"
#include "kuvo/settings.h"

namespace kuvocore::generator::testing {
namespace {

// The search goes on after the inserted text, so a replacement that contains the searched text is
// not replaced again and the loop ends. The searched text must not be empty, as an empty one
// matches at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// JSON text with the build's own domains and the DNS-over-HTTPS rule put in.
json expected(std::string text) {
  // Each host is refused twice over, as an exact name and as a dotted suffix: "dns.google" also
  // gives ".dns.google", which covers the names below it.
  json doh_suffixes = json::array();
  for (const auto host : DOH_HOSTS) doh_suffixes.push_back("." + std::string(host));
  const json doh = {
      {"action", "reject"}, {"domain", json_string_array(DOH_HOSTS)}, {"domain_suffix", doh_suffixes}};
  // $DOH stands in the templates without quotes because a whole JSON object takes its place. The
  // other marks stand inside quotes and receive plain text, which must therefore need no JSON
  // escaping.
  replace_all(text, "$DOH", doh.dump());
  replace_all(text, "$WEB", kuvo::settings::own_web_domain);
  replace_all(text, "$SVC1", kuvo::settings::own_service_domain_1);
  replace_all(text, "$SVC2", kuvo::settings::own_service_domain_2);
  return json::parse(text);
}

// One application with a capital in its name, given by name and by path. It leads to three
// matchers: the name list with the lower-case form added, the exact path, and a pattern made from
// the name.
RoutePlan firefox(bool selected) {
  RoutePlan plan;
  plan.process_names = {"Firefox"};
  plan.process_paths = {"/usr/lib/firefox/Firefox"};
  plan.selected = selected;
  return plan;
}

TEST(RouteRules, OneApplicationEverywhere) {
  const json doc = document_of(hysteria2_node(), firefox(false));
  // The order matters, since the first rule that decides a connection wins. Sniffing comes first
  // because later rules match on protocol and name. The node's own address goes direct before a
  // rule can send it into the tunnel it carries. The refusal for the web domain precedes its proxy
  // rule, or it would never be reached. The plan's rules follow the 12 of the frame, and the
  // general refusals close the list.
  EXPECT_EQ(doc["route"]["rules"], expected(R"([
    {"action":"sniff"},
    {"domain":["node.example.net"],"outbound":"direct"},
    {"domain_suffix":["$SVC1","$SVC2"],"outbound":"direct"},
    {"action":"reject","domain":["$WEB"],"network":"udp","protocol":["quic"]},
    {"domain":["$WEB"],"outbound":"proxy"},
    {"action":"hijack-dns","port":[53]},
    {"action":"hijack-dns","protocol":"dns"},
    {"action":"reject","ip_cidr":["198.18.0.0/15"]},
    {"domain":["localhost"],"domain_suffix":[".local",".localhost",".localdomain",".internal",".lan",
      ".home.arpa",".intranet",".test"],"outbound":"direct"},
    {"ip_is_private":true,"outbound":"direct"},
    {"action":"reject","ip_version":6},
    $DOH,
    {"outbound":"direct","process_name":["Firefox","firefox"]},
    {"outbound":"direct","process_path":["/usr/lib/firefox/Firefox"]},
    {"outbound":"direct","process_path_regex":["(?i)(?:^|/)Firefox$"]},
    {"action":"reject","network":"udp","port":[135,137,138,139,5353]},
    {"action":"reject","ip_cidr":["224.0.0.0/3","ff00::/8"]},
    {"action":"reject","network":"udp","protocol":["quic"]}
  ])"));
  EXPECT_EQ(doc["route"]["final"], "proxy");
  // Without references the key is left out, not written as an empty array.
  EXPECT_FALSE(doc["route"].contains("rule_set"));
  EXPECT_EQ(doc["route"]["auto_detect_interface"], true);
  EXPECT_EQ(doc["route"]["default_domain_resolver"], "dns-local");
}

TEST(RouteRules, OneApplicationSelected) {
  const json doc = document_of(hysteria2_node(), firefox(true));
  EXPECT_EQ(rules_after_frame(doc), expected(R"([
    {"action":"reject","network":"udp","process_name":["Firefox","firefox"],"protocol":["quic"]},
    {"outbound":"proxy","process_name":["Firefox","firefox"]},
    {"action":"reject","network":"udp","process_path":["/usr/lib/firefox/Firefox"],"protocol":["quic"]},
    {"outbound":"proxy","process_path":["/usr/lib/firefox/Firefox"]},
    {"action":"reject","network":"udp","process_path_regex":["(?i)(?:^|/)Firefox$"],"protocol":["quic"]},
    {"outbound":"proxy","process_path_regex":["(?i)(?:^|/)Firefox$"]},
    {"action":"reject","network":"udp","port":[135,137,138,139,5353]},
    {"action":"reject","ip_cidr":["224.0.0.0/3","ff00::/8"]}
  ])"));
  EXPECT_EQ(doc["route"]["final"], "direct");
}

// Whether the node carries UDP decides between refusing QUIC and refusing all UDP: in
// the twin of the web-domain rule and in the closing rule.
TEST(RouteRules, UdpPassFollowsTheNodesUdpTransport) {
  const json quic_twin =
      expected(R"({"action":"reject","domain":["$WEB"],"network":"udp","protocol":["quic"]})");
  const json udp_twin = expected(R"({"action":"reject","domain":["$WEB"],"network":"udp"})");
  const json quic_close = json::parse(R"({"action":"reject","network":"udp","protocol":["quic"]})");
  const json udp_close = json::parse(R"({"action":"reject","network":"udp"})");
  // A naive node carries UDP only when udp_over_tcp has "enabled" as the boolean true; the text
  // "true" does not count. A missing type or one that is not text is taken as not carrying UDP,
  // the stricter choice, while the other two types tested here carry it without further settings.
  const struct {
    const char* what;
    json outbound;
    bool carries;
  } cases[] = {
      {"naive without UoT", naive_node(), false},
      {"naive, UoT off", naive_node({{"enabled", false}, {"version", 2}}), false},
      {"naive, UoT as text", naive_node({{"enabled", "true"}}), false},
      {"naive, UoT on", naive_node({{"enabled", true}, {"version", 2}}), true},
      {"no type", {{"tag", "proxy"}, {"server", "node.example.net"}}, false},
      {"type not a text", {{"tag", "proxy"}, {"type", 7}}, false},
      {"vless", {{"tag", "proxy"}, {"type", "vless"}}, true},
      {"hysteria2", hysteria2_node(), true},
  };
  for (const auto& c : cases) {
    const json rules = document_of(c.outbound, RoutePlan{})["route"]["rules"];
    // The refusal must stand directly before the proxy rule, so it is reached by one step back.
    // The check against begin() keeps that step in range. If the proxy rule were missing, the step
    // from end() would land on the last rule, which has no domain, and the comparison would fail.
    const auto twin =
        std::find(rules.begin(), rules.end(), expected(R"({"domain":["$WEB"],"outbound":"proxy"})"));
    ASSERT_NE(twin, rules.begin()) << c.what;
    EXPECT_EQ(*(twin - 1), c.carries ? quic_twin : udp_twin) << c.what;
    EXPECT_EQ(rules.back(), c.carries ? quic_close : udp_close) << c.what;
  }
}

// A server text that parses as an IP address gives an ip_cidr rule without a prefix length. Other
// non-empty text is matched as a name, which includes an IPv6 address in brackets. An empty text,
// a number or null gives no rule, and the document is still built.
TEST(RouteRules, NodeAddressGoesDirect) {
  const struct {
    json server;
    const char* rule;  // "" when no rule
  } cases[] = {
      {"2001:db8::1", R"({"ip_cidr":["2001:db8::1"],"outbound":"direct"})"},
      {"203.0.113.7", R"({"ip_cidr":["203.0.113.7"],"outbound":"direct"})"},
      {"[2001:db8::1]", R"({"domain":["[2001:db8::1]"],"outbound":"direct"})"},
      {"node.example.net", R"({"domain":["node.example.net"],"outbound":"direct"})"},
      {"", ""},
      {443, ""},
      {nullptr, ""},
  };
  for (const auto& c : cases) {
    json node = hysteria2_node();
    node["server"] = c.server;
    const json rules = document_of(node, RoutePlan{})["route"]["rules"];
    // The node rule, when written, stands right after the sniff rule.
    const json& second = rules[1];
    // With no node rule the service-domain rule moves up to index 1, so finding it there shows
    // that nothing was written before it.
    if (*c.rule == '\0') {
      EXPECT_EQ(second, expected(R"({"domain_suffix":["$SVC1","$SVC2"],"outbound":"direct"})")) << c.server;
    } else {
      EXPECT_EQ(second, json::parse(c.rule)) << c.server;
    }
  }
}

// Each name is followed by its lower-case form, and a text already in the list is not added again.
// "Foo", "FOO" gives Foo, foo, then FOO, whose lower-case form is already there. Empty names are
// dropped.
TEST(RouteRules, ProcessNamesKeepBothCases) {
  const struct {
    std::vector<std::string> names;
    std::vector<std::string> list;
  } cases[] = {
      {{"Firefox"}, {"Firefox", "firefox"}},
      {{"firefox"}, {"firefox"}},
      {{"Foo", "FOO"}, {"Foo", "foo", "FOO"}},
      {{"", "app", "app"}, {"app"}},
      // Unicode lower case, not ASCII only.
      {{"ÄPP.exe"}, {"ÄPP.exe", "äpp.exe"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(process_name_list(c.names), c.list) << ::testing::PrintToString(c.names);
}

// Folder patterns come first, then name patterns. Trailing slashes of both kinds are cut before
// one "/" is added: C:\Apps\X\/ becomes C:\Apps\X, then is escaped. That slash keeps /opt/App from
// matching /opt/App2. A name must fill the whole last path component, so "g++" does not match
// /usr/bin/mg++. Names differing only in case each keep a pattern, although the patterns ignore
// case.
TEST(RouteRules, ProcessPathPatterns) {
  const struct {
    std::vector<std::string> dirs;
    std::vector<std::string> names;
    std::vector<std::string> patterns;
  } cases[] = {
      {{"/opt/App"}, {}, {"(?i)^/opt/App/.*"}},
      {{"/opt/App/"}, {}, {"(?i)^/opt/App/.*"}},
      {{"/opt/App///"}, {}, {"(?i)^/opt/App/.*"}},
      {{"C:\\Apps\\X\\/"}, {}, {"(?i)^C:\\\\Apps\\\\X/.*"}},
      {{"/opt/my.app+1"}, {"g++"}, {"(?i)^/opt/my\\.app\\+1/.*", "(?i)(?:^|/)g\\+\\+$"}},
      {{}, {"Code", "code"}, {"(?i)(?:^|/)Code$", "(?i)(?:^|/)code$"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(process_path_patterns(c.dirs, c.names), c.patterns) << ::testing::PrintToString(c.dirs);
  }
  // A folder alone gives rule 14 without rules 12 and 13.
  RoutePlan plan;
  plan.app_dirs = {"/opt/App/"};
  EXPECT_EQ(rules_after_frame(document_of(hysteria2_node(), plan))[0],
            json::parse(R"({"outbound":"direct","process_path_regex":["(?i)^/opt/App/.*"]})"));
}

// The backslash itself is escaped exactly once, so those added for other characters must not be
// escaped again. Slash, hyphen, underscore and non-ASCII letters stay as they are.
TEST(RouteRules, EscapeRegex) {
  EXPECT_EQ(escape_regex(R"(\.+*?()|[]{}^$)"), R"(\\\.\+\*\?\(\)\|\[\]\{\}\^\$)");
  EXPECT_EQ(escape_regex("/usr/lib/app-1_ü"), "/usr/lib/app-1_ü");
  EXPECT_EQ(escape_regex(""), "");
}

// Only the address list is sorted and cleared of repeats; the name lists keep the plan's
// order and repeats, with the domestic preset after the plan's own.
TEST(RouteRules, ListedNamesAndAddresses) {
  // The input has a repeat in both lists to show the difference: three names stay three, while
  // three address ranges become two. The preset adds its four hosts to the names, the same four
  // with a dot to the suffixes, and then the top-level domains.
  RoutePlan plan;
  plan.domains = {"b.example", "a.example", "b.example"};
  plan.domain_suffixes = {".z.example"};
  plan.ip_cidrs = {"10.0.0.0/8", "1.2.3.0/24", "10.0.0.0/8"};
  plan.all_ru = true;
  const json tail = rules_after_frame(document_of(hysteria2_node(), plan));
  EXPECT_EQ(tail[0],
            json::parse(R"({"domain":["b.example","a.example","b.example","yastatic.net","vk.com","mail.ru",
    "2gis.ru"],"domain_suffix":[".z.example",".yastatic.net",".vk.com",".mail.ru",".2gis.ru",".ru",".su",
    ".xn--p1ai"],"outbound":"direct"})"));
  EXPECT_EQ(tail[1], json::parse(R"({"ip_cidr":["1.2.3.0/24","10.0.0.0/8"],"outbound":"direct"})"));
  // No rule-set files: the preset gives names only.
  EXPECT_EQ(tail[2]["port"], json::parse("[135,137,138,139,5353]"));
}

// Names and suffixes share one rule, written when either list has entries, and the empty list is
// still written out as "domain":[]. The QUIC refusal repeats the same two lists.
TEST(RouteRules, SuffixesAloneStillWriteBothNameLists) {
  RoutePlan plan;
  plan.domain_suffixes = {".example.org"};
  plan.selected = true;
  const json tail = rules_after_frame(document_of(hysteria2_node(), plan));
  EXPECT_EQ(tail[0], json::parse(R"({"action":"reject","domain":[],"domain_suffix":[".example.org"],
    "network":"udp","protocol":["quic"]})"));
  EXPECT_EQ(tail[1], json::parse(R"({"domain":[],"domain_suffix":[".example.org"],"outbound":"proxy"})"));
}

}  // namespace
}  // namespace kuvocore::generator::testing
