/*
 * Checks how route rules and binary rule sets become a router: loading sets from disk, compiling
 * one RuleMatch and compiling a whole Route. The fixture writes small files into a temporary
 * directory and captures build warnings through a log sink, so a test can compare both the
 * resulting table and the messages. An unusable rule set is skipped at loading, while a bad rule
 * ends compilation with a config error. The last test joins the steps in their required order:
 * load the table, compile the route against it, then route a flow.
 */
#include "kuvo-core/build/route_compile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kuvo-common/log.h"
#include "tests/lib/temp_dir.h"

namespace kuvo_core {
namespace {

namespace fs = std::filesystem;
using config::Listable;
using config::RuleMatch;
using kuvo_net::RouteAction;

// Collects the build warnings in order of arrival. Since enabled accepts every level, the
// selection happens in write alone.
struct CapturedLog : kuvo_common::LogSink {
  std::vector<std::string> lines;
  bool enabled(kuvo_common::LogLevel, std::string_view) const override { return true; }
  void write(kuvo_common::LogLevel level, std::string_view target, std::string_view message) override {
    // The message arrives as a view, so its text is copied into a string that outlives the call.
    if (level == kuvo_common::LogLevel::Warn && target == "kuvo_core::build") lines.emplace_back(message);
  }
  void flush() override {}
};

class RouteCompile : public ::testing::Test {
 protected:
  void SetUp() override { kuvo_common::install_log_sink(&log_, 5); }
  // gtest runs TearDown before it destroys the fixture, so the raw pointer to log_ is replaced
  // while log_ still exists.
  void TearDown() override { kuvo_common::install_log_sink(nullptr, 0); }
  fs::path write(const char* name, std::string_view bytes) {
    const fs::path p = dir_ / name;
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before its path is returned. Binary mode keeps the bytes unchanged.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // Passing nullopt as the path makes a source without a file. The type comes last so that only
  // the remote cases have to name it.
  config::RuleSetSource source(std::string tag, std::optional<fs::path> path, std::string type = "local") {
    config::RuleSetSource s;
    s.type = std::move(type);
    s.tag = std::move(tag);
    s.format = "binary";
    s.path = std::move(path);
    return s;
  }

  kuvo_test::TempDir dir_{"kuvo-route"};
  CapturedLog log_;
};

// One default rule: destination port 22 (raw body, version 1).
constexpr std::string_view kPort22 = std::string_view("SRS\x81\x01\x00\x09\x01\x00\x16\xFF\x00", 12);

// Maps an outbound tag to the index that a Route action carries: a rule leading to "proxy" is
// expected as {Route, 1}.
const std::unordered_map<std::string, std::size_t> kPositions = {{"direct", 0}, {"proxy", 1}, {"block", 2}};

TEST_F(RouteCompile, RuleSetLoadingWarnsAndSkips) {
  const fs::path good = write("good.srs", kPort22);
  const fs::path bad = write("bad.srs", "XYZ!");
  // The length is explicit because the literal contains a NUL. A view built from the bare literal
  // would stop there and hold four bytes instead of five.
  const fs::path v4 = write("v4.srs", std::string_view("SRS\x84\x00", 5));
  const fs::path big = dir_ / "big.srs";
  {
    // The inner scope closes the stream before load_rule_sets opens the file. The size is 5 +
    // 8388608 = 8388613 bytes, five more than 8 MiB.
    std::ofstream out(big, std::ios::binary);
    out << std::string_view("SRS\x81\x00", 5) << std::string(8388613 - 5, '\0');
  }
  // The whole file is seven bytes long, so the expected "too many rules" refusal cannot depend on
  // that many rules having been read.
  const fs::path many = write("many.srs", std::string_view("SRS\x83\x81\x80\x40", 7));
  // "remote-set" points at a readable file, so its type alone gets it refused.
  const RuleSetTable table = load_rule_sets({
      source("remote-set", good, "remote"),
      source("no-path", std::nullopt),
      source("good", good),
      source("missing", dir_ / "absent.srs"),
      source("bad", bad),
      source("v4", v4),
      source("big", big),
      source("many", many),
  });
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(table.contains("good"));
  // Eight sources give one table entry and six warnings. The eighth, "no-path", is skipped without
  // a message. The vectors are compared whole, so the warnings must also come in source order.
  const std::vector<std::string> want = {
      "набор правил «remote-set»: поддерживается только local",
      fmt::format("набор правил «missing» не прочитан: конфиг: набор правил {}: No such file or directory "
                  "(os error 2)",
                  (dir_ / "absent.srs").string()),
      fmt::format("набор правил «bad» не прочитан: конфиг: {}: протокол: набор правил: не файл SRS",
                  bad.string()),
      fmt::format("набор правил «v4» не прочитан: конфиг: {}: протокол: набор правил: версия 4 неизвестна",
                  v4.string()),
      fmt::format("набор правил «big» не прочитан: конфиг: {}: протокол: набор правил: слишком большой",
                  big.string()),
      fmt::format("набор правил «many» не прочитан: конфиг: {}: протокол: набор правил: слишком много правил",
                  many.string()),
  };
  EXPECT_EQ(log_.lines, want);
}

// The first file holds one rule and the second none, so an empty rule list under the shared tag
// shows that the second replaced the first instead of being merged with it.
TEST_F(RouteCompile, LaterSourceWithTheSameTagWins) {
  const fs::path first = write("a.srs", kPort22);
  const fs::path second = write("b.srs", std::string_view("SRS\x81\x00", 5));
  const RuleSetTable table = load_rule_sets({source("t", first), source("t", second)});
  ASSERT_TRUE(table.contains("t"));
  EXPECT_TRUE(table.at("t")->rules.empty());
}

TEST_F(RouteCompile, CompileRuleErrors) {
  // Builds a RuleMatch with a single condition set, so each case below can fail for one reason
  // only.
  const auto with = [](auto setup) {
    RuleMatch m;
    setup(m);
    return m;
  };
  // The texts pin some strict spellings: network words are case-sensitive ("TCP" is refused), and
  // a port range needs a colon, so "1-2" fails where "9000:8000" compiles in a later test. The
  // rule set case fails because compile_rule gets an empty table.
  const struct {
    RuleMatch match;
    std::string error;
  } cases[] = {
      {with([](RuleMatch& m) {
         // A valid entry comes first, to show that the list is checked past its first element and
         // that the error quotes only the entry that failed.
         m.ip_cidr = Listable<std::string>::list({"10.0.0.0/8", "10.0.0.0/33x"});
       }),
       "invalid subnet: 10.0.0.0/33x"},
      {with([](RuleMatch& m) { m.source_ip_cidr = Listable<std::string>::one("[::1]"); }),
       "invalid source subnet: [::1]"},
      {with([](RuleMatch& m) { m.network = Listable<std::string>::one("TCP"); }), "unknown network: TCP"},
      {with([](RuleMatch& m) { m.port_range = Listable<std::string>::one("1-2"); }),
       "invalid port range: 1-2"},
      {with([](RuleMatch& m) { m.rule_set = Listable<std::string>::one("nope"); }),
       "referenced rule set is missing: nope"},
  };
  for (const auto& c : cases) {
    auto r = compile_rule(c.match, {});
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().kind(), kuvo_common::EngineErrorKind::Config);
    EXPECT_EQ(r.error().detail(), c.error);
  }
  // Kept out of the table because only the start of this message is compared; the text after the
  // reason is left open.
  auto regex = compile_rule(
      with([](RuleMatch& m) { m.process_path_regex = Listable<std::string>::one("^/a/(b"); }), {});
  ASSERT_FALSE(regex);
  EXPECT_TRUE(regex.error().detail().starts_with("invalid process_path_regex: missing )"))
      << regex.error().detail();
}

TEST_F(RouteCompile, CompileRuleFillsConditions) {
  RuleMatch m;
  // Exact names are trimmed and lowercased, so " Example.COM " becomes "example.com". The empty
  // entry is kept as an empty name.
  m.domain = Listable<std::string>::list({" Example.COM ", ""});
  // A leading dot decides where a suffix goes: ".Dotted.org" lands in dotted_suffixes with its
  // dot, "plain.net" in plain_suffixes. The blank entry does not reach plain_suffixes.
  m.domain_suffix = Listable<std::string>::list({".Dotted.org", "plain.net", "  "});
  m.domain_keyword = Listable<std::string>::one("Track");
  m.network = Listable<std::string>::list({"tcp", "udp"});
  // "AAAA" becomes 28, the number 65 passes through, and the unknown name is dropped without
  // failing the rule, which leaves {28, 65}.
  m.query_type =
      Listable<config::QueryType>::list({std::string("AAAA"), std::string("BOGUS"), std::uint16_t{65}});
  // Each pattern is expected in a different alternative of the compiled form, in this order: 0, 1
  // and 2. Unlike the other two, the last one lacks the (?i) flag.
  m.process_path_regex = Listable<std::string>::list({"(?i)^/opt/app/.*", "(?i)(?:^|/)curl$", "^/usr/.*"});
  // The bounds are given backwards on purpose: they are stored in ascending order, as {8000,
  // 9000}.
  m.port_range = Listable<std::string>::one("9000:8000");
  m.package_name = Listable<std::string>::list({"a", "a"});
  auto r = compile_rule(m, {});
  ASSERT_TRUE(r) << r.error().detail();
  ASSERT_TRUE(r->domain);
  EXPECT_TRUE(r->domain->exact_names.contains("example.com"));
  EXPECT_TRUE(r->domain->exact_names.contains(""));
  EXPECT_TRUE(r->domain->dotted_suffixes.contains(".dotted.org"));
  EXPECT_EQ(r->domain->plain_suffixes, std::vector<std::string>{"plain.net"});
  EXPECT_EQ(r->domain->keywords, std::vector<std::string>{"track"});
  EXPECT_EQ(r->network, kuvo_net::NetworkMatch::Any);
  EXPECT_EQ(r->query_types, (std::vector<std::uint16_t>{28, 65}));
  ASSERT_TRUE(r->path_expressions);
  ASSERT_EQ(r->path_expressions->size(), 3u);
  EXPECT_EQ((*r->path_expressions)[0].form().index(), 0u);
  EXPECT_EQ((*r->path_expressions)[1].form().index(), 1u);
  EXPECT_EQ((*r->path_expressions)[2].form().index(), 2u);
  EXPECT_EQ(r->port_ranges, (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{8000, 9000}}));
  EXPECT_EQ(r->package_names->size(), 1u);
  EXPECT_TRUE(r->needs_process());

  // With "udp" alone the result is Udp; it took both words above to give Any.
  RuleMatch udp;
  udp.network = Listable<std::string>::one("udp");
  EXPECT_EQ(compile_rule(udp, {})->network, kuvo_net::NetworkMatch::Udp);
}

// A nullopt action or outbound stands for a key the document did not give; the default match
// carries no conditions.
config::RouteRule route_rule(std::optional<std::string> action, std::optional<std::string> outbound,
                             RuleMatch match = {}) {
  config::RouteRule r;
  r.action = std::move(action);
  r.outbound = std::move(outbound);
  r.match = std::move(match);
  return r;
}

TEST_F(RouteCompile, ActionsAndFinal) {
  RuleMatch bad_cidr;
  bad_cidr.ip_cidr = Listable<std::string>::one("nonsense");
  RuleMatch port22;
  port22.port = Listable<std::uint16_t>::one(22);
  RuleMatch named;
  named.domain_suffix = Listable<std::string>::one("example.com");

  config::Route route;
  // Seven rules leave four entries, in rule order: the port 22 rule, "reject", "block" and
  // "hijack-dns".
  route.rules = {
      route_rule("sniff", std::nullopt, bad_cidr),  // not compiled: its bad condition is never seen
      route_rule(std::nullopt, "proxy", port22),   route_rule("reject", std::nullopt),
      route_rule("block", std::nullopt),           route_rule("hijack-dns", std::nullopt),
      route_rule("resolve", std::nullopt, named),  // compiled, no entry; still turns sniffing on
      route_rule("route", std::nullopt),           // no outbound: dropped
  };
  // Here "block" is an outbound tag, so the final action is Route to index 2. The same word as a
  // rule's action above gives Reject.
  route.final = "block";
  auto c = compile_route(route, {}, kPositions);
  ASSERT_TRUE(c) << c.error().detail();
  EXPECT_TRUE(c->sniffing);
  ASSERT_EQ(c->router.entries.size(), 4u);
  EXPECT_EQ(c->router.entries[0].action, (RouteAction{RouteAction::Route, 1}));
  EXPECT_EQ(c->router.entries[1].action.kind, RouteAction::Reject);
  EXPECT_EQ(c->router.entries[2].action.kind, RouteAction::Reject);
  EXPECT_EQ(c->router.entries[3].action.kind, RouteAction::HijackDns);
  EXPECT_EQ(c->router.final_action, (RouteAction{RouteAction::Route, 2}));

  // Without final: the outbound tagged "direct"; no rules, no sniffing.
  auto plain = compile_route(config::Route{}, {}, kPositions);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->router.entries.empty());
  EXPECT_FALSE(plain->sniffing);
  EXPECT_EQ(plain->router.final_action, (RouteAction{RouteAction::Route, 0}));
}

TEST_F(RouteCompile, RouteErrors) {
  RuleMatch bad_cidr;
  bad_cidr.ip_cidr = Listable<std::string>::one("nonsense");
  const auto with_rules = [](std::vector<config::RouteRule> rules) {
    config::Route r;
    r.rules = std::move(rules);
    return r;
  };
  config::Route bad_final;
  bad_final.final = "ghost";
  // The first two cases show that conditions are compiled even for rules that would give no entry:
  // "resolve", and a rule with neither action nor outbound. The last two name an outbound tag
  // absent from kPositions.
  const struct {
    config::Route route;
    std::string error;
  } cases[] = {
      {with_rules({route_rule("resolve", std::nullopt, bad_cidr)}), "invalid subnet: nonsense"},
      {with_rules({route_rule(std::nullopt, std::nullopt, bad_cidr)}), "invalid subnet: nonsense"},
      {with_rules({route_rule(std::nullopt, "ghost")}), "правило ведёт в аутбаунд «ghost», которого нет"},
      {bad_final, "итоговый аутбаунд «ghost» не найден"},
  };
  for (const auto& c : cases) {
    auto r = compile_route(c.route, {}, kPositions);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().detail(), c.error);
    EXPECT_EQ(kuvo_common::fmt_engine_error(r.error()), "конфиг: " + c.error);
  }
}

TEST_F(RouteCompile, RuleSetsReachTheRouterAndTurnSniffingOn) {
  const fs::path file = write("ssh.srs", kPort22);
  config::Route route;
  // The remote source is skipped by load_rule_sets, so the table holds only "ssh".
  route.rule_set = {source("ssh", file), source("remote", std::nullopt, "remote")};
  RuleMatch uses;
  uses.rule_set = Listable<std::string>::one("ssh");
  route.rules = {route_rule("reject", std::nullopt, uses)};
  const RuleSetTable table = load_rule_sets(route.rule_set);
  auto c = compile_route(route, table, kPositions);
  ASSERT_TRUE(c) << c.error().detail();
  EXPECT_TRUE(c->sniffing);
  kuvo_net::FlowMeta flow{.destination = kuvo_common::parse_target_host("host.example")};
  // Port 22 matches the loaded set and is rejected. Port 23 matches no rule and falls to the final
  // action, which without a final key is "direct" at index 0.
  flow.port = 22;
  EXPECT_EQ(c->router.route(flow).kind, RouteAction::Reject);
  flow.port = 23;
  EXPECT_EQ(c->router.route(flow), (RouteAction{RouteAction::Route, 0}));

  // A rule naming the skipped remote set ends the build.
  RuleMatch remote;
  remote.rule_set = Listable<std::string>::one("remote");
  route.rules = {route_rule("reject", std::nullopt, remote)};
  auto missing = compile_route(route, table, kPositions);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().detail(), "referenced rule set is missing: remote");
}

}  // namespace
}  // namespace kuvo_core
