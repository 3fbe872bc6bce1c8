/*
 * Checks routing decisions from single conditions up to the router. A FlowMeta describes one
 * connection, rule_matches tests it against a Rule, and Router takes the action of the first entry
 * that matches or else its final action. Conditions left unset do not restrict a rule, and invert
 * flips the finished result. Private addresses, port ranges, path expressions and regex literals
 * also have tables of their own. Flows refer to process data by pointer, so that data has to
 * outlive the match.
 */
#include "kuvo-net/router/rules.h"

#include <gtest/gtest.h>

namespace kuvo_net {
namespace {

using kuvo_common::IpAddr;
using kuvo_common::parse_target_host;

// Sets only the destination, port and network; the sniffed name, process, source and query type
// keep their defaults until a test fills them in. The destination text may be a name or an
// address.
FlowMeta to(const char* dest, std::uint16_t port = 443, Network net = Network::Tcp) {
  FlowMeta f{.destination = parse_target_host(dest)};
  f.port = port;
  f.network = net;
  return f;
}

TEST(Rules, IpIsPrivate) {
  const struct {
    const char* addr;
    bool priv;
  } cases[] = {
      {"10.1.2.3", true},
      {"127.0.0.1", true},
      {"169.254.9.9", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.0", false},
      {"192.168.5.5", true},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.128.0.1", false},
      {"192.0.0.9", true},
      {"192.0.2.1", true},
      {"198.18.0.1", true},
      {"198.19.255.255", true},
      {"198.20.0.0", false},
      {"198.51.100.7", true},
      {"203.0.113.9", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"0.0.0.1", false},
      {"224.0.0.1", false},
      {"240.0.0.1", false},
      {"8.8.8.8", false},
      {"::", true},
      {"::1", true},
      {"fc00::1", true},
      {"fdff::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"2001:db8::1", false},
      {"::ffff:10.1.2.3", true},
      {"::ffff:8.8.8.8", false},
      {"::2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ip_is_private(*IpAddr::parse(c.addr)), c.priv) << c.addr;
}

TEST(Rules, ParsePortRange) {
  using R = std::optional<std::pair<std::uint16_t, std::uint16_t>>;
  // Reversed bounds are swapped, and a missing bound becomes 0 or 65535. A leading plus sign is
  // accepted, but only with digits after it, so "+:5" is refused while ":5" would have an open
  // lower bound.
  const struct {
    const char* text;
    R want;
  } cases[] = {
      {"443", R{{443, 443}}},
      {"8000:9000", R{{8000, 9000}}},
      {"9000:8000", R{{8000, 9000}}},
      {"8000:", R{{8000, 65535}}},
      {":1024", R{{0, 1024}}},
      {":", R{{0, 65535}}},
      {"+7:+8", R{{7, 8}}},
      {"0", R{{0, 0}}},
      {"65535", R{{65535, 65535}}},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"70000", std::nullopt},
      {"1-2", std::nullopt},
      {"a:b", std::nullopt},
      {"1:2:3", std::nullopt},
      {" 1", std::nullopt},
      {"65536:", std::nullopt},
      {"+:5", std::nullopt},
      {"-1:5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_port_range(c.text), c.want) << c.text;
}

TEST(Rules, EachConditionAloneAndInverted) {
  // The flow below keeps a pointer to this record, so it has to stay alive until the last
  // rule_matches call.
  ProcessInfo curl = make_process_info("/usr/bin/curl");
  FlowMeta tls_name = to("www.example.com");
  tls_name.protocol = "tls";
  tls_name.process = &curl;
  tls_name.source = kuvo_common::SocketAddr{*IpAddr::parse("172.19.0.2"), 40000};
  FlowMeta dns = to("9.9.9.9", 53, Network::Udp);
  dns.query_type = 28;
  dns.protocol = "dns";
  FlowMeta to_ip = to("10.2.3.4", 8080);
  // The destination is an address and a name was sniffed as well, so this flow can satisfy both
  // address and domain conditions, and it fails no_domain.
  FlowMeta sniffed_ip = to("1.1.1.1");
  sniffed_ip.sniffed_domain = "one.example";

  // Starts from a default Rule and sets one condition, so a failure points at that condition
  // alone.
  const auto with = [](auto setup) {
    Rule r;
    setup(r);
    return r;
  };
  // The four flags are the expected results for the four flows above. The flow to a name fails
  // ip_version 4 as well as 6, because it has no destination address to judge.
  const struct {
    const char* what;
    Rule rule;
    bool tls_name, dns, to_ip, sniffed_ip;
  } cases[] = {
      {"empty", Rule{}, true, true, true, true},
      {"no_domain", with([](Rule& r) { r.no_domain = true; }), false, true, true, false},
      {"network udp", with([](Rule& r) { r.network = NetworkMatch::Udp; }), false, true, false, false},
      {"ports", with([](Rule& r) { r.ports = {443}; }), true, false, false, true},
      {"port range", with([](Rule& r) {
         r.port_ranges = {{8000, 9000}};
       }),
       false, false, true, false},
      {"query types", with([](Rule& r) { r.query_types = {28}; }), false, true, false, false},
      {"protocols", with([](Rule& r) { r.protocols = {"tls"}; }), true, false, false, false},
      {"ip version 4", with([](Rule& r) { r.ip_version = 4; }), false, true, true, true},
      {"ip version 6", with([](Rule& r) { r.ip_version = 6; }), false, false, false, false},
      {"private", with([](Rule& r) { r.private_destination = true; }), false, false, true, false},
      {"package", with([](Rule& r) { r.package_names = NameSet{"org.example"}; }), false, false, false,
       false},
      {"process name", with([](Rule& r) { r.process_names = {"CURL"}; }), true, false, false, false},
      {"process path", with([](Rule& r) { r.process_paths = {"/usr/bin/curl"}; }), true, false, false, false},
      {"source", with([](Rule& r) {
         IpSet s;
         add_cidr(s, "172.19.0.0/30");
         r.source_addresses = finish_ip_set(std::move(s));
       }),
       true, false, false, false},
      {"destination", with([](Rule& r) {
         IpSet s;
         add_cidr(s, "10.0.0.0/8");
         add_cidr(s, "1.1.1.1");
         r.destination_addresses = finish_ip_set(std::move(s));
       }),
       false, false, true, true},
      {"domain", with([](Rule& r) {
         DomainMatcher m;
         add_domain_suffix(m, "example.com");
         add_domain_name(m, "one.example");
         r.domain = std::move(m);
       }),
       true, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rule_matches(c.rule, tls_name), c.tls_name);
    EXPECT_EQ(rule_matches(c.rule, dns), c.dns);
    EXPECT_EQ(rule_matches(c.rule, to_ip), c.to_ip);
    EXPECT_EQ(rule_matches(c.rule, sniffed_ip), c.sniffed_ip);
    // Inversion also turns a failure caused by absent data into a match: the package rule matches
    // none of the flows, so its inverted copy matches all four.
    Rule inverted = c.rule;
    inverted.invert = true;
    EXPECT_EQ(rule_matches(inverted, tls_name), !c.tls_name);
    EXPECT_EQ(rule_matches(inverted, dns), !c.dns);
    EXPECT_EQ(rule_matches(inverted, to_ip), !c.to_ip);
    EXPECT_EQ(rule_matches(inverted, sniffed_ip), !c.sniffed_ip);
  }
}

TEST(Rules, PortsAndRangesTogether) {
  Rule r;
  r.ports = {443};
  r.port_ranges = {*parse_port_range("8000:9000")};
  // Either list can satisfy the port condition: 443 comes from the single ports, the others from
  // the range, whose two ends are included.
  for (std::uint16_t p : {443, 8000, 8500, 9000}) EXPECT_TRUE(rule_matches(r, to("a.example", p))) << p;
  for (std::uint16_t p : {0, 442, 444, 7999, 9001, 65535})
    EXPECT_FALSE(rule_matches(r, to("a.example", p))) << p;
}

TEST(Rules, ProcessNamesAndPaths) {
  // Names are compared with the whole last path component, ignoring ASCII case, so firefox-bin is
  // no hit for FireFox. Paths are compared in full and with case.
  Rule names;
  names.process_names = {"FireFox"};
  Rule paths;
  paths.process_paths = {"/usr/bin/curl"};
  const struct {
    const char* path;
    bool name_hit, path_hit;
  } cases[] = {
      {"/usr/lib/firefox/firefox", true, false},
      {"/usr/lib/firefox/firefox-bin", false, false},
      {"/usr/bin/curl", false, true},
      {"/USR/BIN/CURL", false, false},
      {"firefox", true, false},
      // Only ASCII letters compare without case in names.
      {"/opt/FİREFOX", false, false},
  };
  for (const auto& c : cases) {
    const ProcessInfo p = make_process_info(c.path);
    FlowMeta f = to("a.example");
    f.process = &p;
    EXPECT_EQ(rule_matches(names, f), c.name_hit) << c.path;
    EXPECT_EQ(rule_matches(paths, f), c.path_hit) << c.path;
  }
  // Without a process, every process condition fails.
  EXPECT_FALSE(rule_matches(names, to("a.example")));
}

TEST(Rules, PathExpressionsInAllThreeForms) {
  // Compiling picks the form from the shape of the pattern. A case-insensitive anchored literal
  // followed by "/.*" becomes a prefix, and a literal between a separator group and "$" becomes a
  // basename. The last row looks like a prefix but contains the group (a|b), which is not literal
  // text, so it stays an expression.
  const struct {
    const char* pattern;
    int form;  // variant index: 0 prefix, 1 basename, 2 expression
    const char* path;
    bool match;
  } cases[] = {
      {"(?i)^/opt/app/.*", 0, "/OPT/App/bin/x", true},
      {"(?i)^/opt/app/.*", 0, "/usr/opt/app/x", false},
      {"(?i)^/Программы/.*", 0, "/ПРОГРАММЫ/игра", true},  // Unicode lower-casing
      {"(?i)^/straße/.*", 0, "/STRAẞE/x", true},
      {"(?i)^/opt/a\\.b/.*", 0, "/opt/A.B/c", true},
      {"(?i)^/opt/a\\.b/.*", 0, "/opt/aXb/c", false},
      {"(?i)(?:^|/)curl$", 1, "curl", true},
      {"(?i)(?:^|/)curl$", 1, "/usr/bin/Curl", true},
      {"(?i)(?:^|/)curl$", 1, "/usr/bin/libcurl", false},
      {"(?i)(?:^|/)ФАЙЛ$", 1, "/дом/Файл", true},
      {"(?i)(?:^|\\\\)app\\.exe$", 1, "C:\\Prog\\APP.EXE", true},
      {"^/usr/.*/curl$", 2, "/usr/local/bin/curl", true},
      {"^/usr/.*/curl$", 2, "/USR/local/bin/curl", false},
      {"(?i)/BIN/", 2, "/usr/bin/x", true},
      {"(?i)^/opt/(a|b)/.*", 2, "/opt/B/x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + c.path);
    auto m = PathRegexMatcher::compile(c.pattern);
    // Leaves the whole test on failure, so m is not dereferenced without a value.
    ASSERT_TRUE(m);
    // The number is the position in the variant, so reordering its alternatives changes the
    // expected values.
    EXPECT_EQ(static_cast<int>(m->form().index()), c.form);
    Rule r;
    r.path_expressions = std::vector<PathRegexMatcher>{*m};
    const ProcessInfo p = make_process_info(c.path);
    FlowMeta f = to("a.example");
    f.process = &p;
    EXPECT_EQ(rule_matches(r, f), c.match);
  }
  // The group is left open, so compiling must fail. Only the start of the message is fixed here;
  // the text after it is free to vary.
  auto bad = PathRegexMatcher::compile("(?i)^/opt/(app");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().detail().starts_with("invalid process_path_regex: ")) << bad.error().detail();
}

TEST(Rules, RegexLiteral) {
  // An escaped punctuation mark stands for itself. A bare metacharacter, a class such as \d or a
  // backslash at the end gives nullopt, meaning that the text is no plain literal. Empty input is
  // a literal too, so callers have to tell an empty string from nullopt.
  const struct {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"abc", "abc"},
      {"a\\.b", "a.b"},
      {"\\\\x", "\\x"},
      {"\\(\\)\\[\\]\\{\\}", "()[]{}"},
      {"\\^\\$\\|\\?\\*\\+", "^$|?*+"},
      {"тест", "тест"},
      {"", ""},
      {"a.b", std::nullopt},
      {"a\\d", std::nullopt},
      {"x\\", std::nullopt},
      {"(a)", std::nullopt},
      {"a$", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(regex_literal(c.in), c.out) << c.in;
}

TEST(Rules, RuleSetsAndNeedsProcess) {
  auto set = std::make_shared<RuleSet>();
  SrsDefaultRule ports;
  ports.ports = std::vector<std::uint16_t>{22};
  set->rules.push_back(RuleSetRule{ports});
  Rule r;
  r.rule_sets.push_back(set);
  EXPECT_TRUE(rule_matches(r, to("a.example", 22)));
  EXPECT_FALSE(rule_matches(r, to("a.example", 23)));
  EXPECT_FALSE(r.needs_process());

  // A rule set without rules matches nothing, in contrast to a Rule without conditions, which
  // matches.
  auto empty = std::make_shared<RuleSet>();
  Rule none;
  none.rule_sets.push_back(empty);
  EXPECT_FALSE(rule_matches(none, to("a.example")));

  // The outer rule has no process condition of its own; the need is found by looking into the
  // rules of its set.
  auto pkg = std::make_shared<RuleSet>();
  SrsDefaultRule with_pkg;
  with_pkg.package_names = std::vector<std::string>{"org.example"};
  pkg->rules.push_back(RuleSetRule{with_pkg});
  Rule needs;
  needs.rule_sets.push_back(pkg);
  EXPECT_TRUE(needs.needs_process());
  Rule by_name;
  by_name.process_names = {"x"};
  EXPECT_TRUE(by_name.needs_process());
}

TEST(Rules, RouterTakesFirstMatchThenFinal) {
  Router router;
  Rule ssh;
  ssh.ports = {22};
  Rule udp;
  udp.network = NetworkMatch::Udp;
  // Order decides here: a UDP flow to port 22 fits both entries and must get the action of the
  // first.
  router.entries.push_back({ssh, RouteAction{RouteAction::Reject, 0}});
  router.entries.push_back({udp, RouteAction{RouteAction::Route, 2}});
  router.final_action = RouteAction{RouteAction::Route, 0};
  EXPECT_EQ(router.route(to("h.example", 22, Network::Udp)).kind, RouteAction::Reject);
  EXPECT_EQ(router.route(to("h.example", 23, Network::Udp)), (RouteAction{RouteAction::Route, 2}));
  // TCP to port 23 fits neither entry, so the final action applies.
  EXPECT_EQ(router.route(to("h.example", 23)), (RouteAction{RouteAction::Route, 0}));
}

}  // namespace
}  // namespace kuvo_net
