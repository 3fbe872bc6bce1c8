// The document's frame: top level, DNS, inbound, counters endpoint, log level, text form.
#include "core/src/generator/document.h"

#include <gtest/gtest.h>

#include "core/src/generator/engine_config.h"
#include "core/src/generator/tests/document_fixture.h"
#include "kuvo/settings.h"

namespace kuvocore::generator::testing {
namespace {

// The rules that open the DNS list in both modes, whatever the plan holds; tests put what they
// expect from the plan after them. JSON arrays compare in order, so a moved frame rule fails a
// test, while the order of keys inside one rule does not matter.
json frame_dns_rules() {
  return {
      json::parse(R"({"action":"reject","query_type":["HTTPS","SVCB"]})"),
      json::parse(
          R"({"domain":["localhost"],"domain_suffix":[".local",".localhost",".localdomain",".internal",
        ".lan",".home.arpa",".intranet",".test"],"server":"dns-local"})"),
      {{"domain", {kuvo::settings::own_web_domain}},
       {"domain_suffix", {kuvo::settings::own_service_domain_1, kuvo::settings::own_service_domain_2}},
       {"server", "dns-local"}},
  };
}

// With nothing listed, the mode alone decides. Everywhere mode adds a closing rule that answers A
// and AAAA queries from dns-fake and leaves other names to dns-remote; selected mode adds no rule
// and ends at dns-local.
TEST(Document, EmptyPlanDnsPerMode) {
  json everywhere = frame_dns_rules();
  everywhere.push_back(json::parse(R"({"query_type":["A","AAAA"],"rewrite_ttl":1,"server":"dns-fake"})"));
  const json doc = document_of(hysteria2_node(), RoutePlan{});
  EXPECT_EQ(doc["dns"]["rules"], everywhere);
  EXPECT_EQ(doc["dns"]["final"], "dns-remote");

  RoutePlan selected;
  selected.selected = true;
  const json sel = document_of(hysteria2_node(), selected);
  EXPECT_EQ(sel["dns"]["rules"], frame_dns_rules());
  EXPECT_EQ(sel["dns"]["final"], "dns-local");
  EXPECT_EQ(sel["dns"]["strategy"], "ipv4_only");
  EXPECT_EQ(sel["dns"]["independent_cache"], true);
}

// The same listed suffix works in opposite ways. In everywhere mode it is the exception that goes
// direct, so it resolves locally; in selected mode it is what goes to the node, so it gets a fake
// address.
TEST(Document, ListedNamesDnsRulePerMode) {
  const struct {
    bool selected;
    const char* rule;
    bool closing_fake_rule;
  } cases[] = {
      {false, R"({"domain":[],"domain_suffix":[".example.org"],"server":"dns-local"})", true},
      {true, R"({"domain":[],"domain_suffix":[".example.org"],"rewrite_ttl":1,"server":"dns-fake"})", false},
  };
  for (const auto& c : cases) {
    RoutePlan plan;
    plan.domain_suffixes = {".example.org"};
    plan.selected = c.selected;
    const json rules = document_of(hysteria2_node(), plan)["dns"]["rules"];
    // The frame takes indexes 0 to 2, so the plan's rule is at 3, and the closing fake rule makes
    // five. The size check has to stop the test, because indexing a const json array past its end
    // is undefined.
    ASSERT_EQ(rules.size(), c.closing_fake_rule ? 5u : 4u);
    EXPECT_EQ(rules[3], json::parse(c.rule));
  }
}

TEST(Document, DnsServersByResolver) {
  // The json object is a sorted map, so dump() writes detour, server, tag, type whatever the order
  // here. The comparison below is of text and relies on it.
  const std::string remote = json{
      {"detour", "proxy"},
      {"server", kuvo::settings::remote_dns_server},
      {"tag", "dns-remote"},
      {"type", "https"}}.dump();
  const std::string fake = R"({"inet4_range":"198.18.0.0/15","tag":"dns-fake","type":"fakeip"})";
  const struct {
    const char* resolver;
    const char* local;
  } cases[] = {
      {"", R"({"tag":"dns-local","type":"local"})"},
      {"192.0.2.53", R"({"server":"192.0.2.53","tag":"dns-local","type":"udp"})"},
      {"[2001:db8::53]:5353", R"({"server":"[2001:db8::53]:5353","tag":"dns-local","type":"udp"})"},
  };
  for (const auto& c : cases) {
    const json doc = document_of(hysteria2_node(), RoutePlan{}, "/nonexistent", c.resolver);
    // The joined text fixes the order of the servers too: remote, local, fake. Only the middle one
    // depends on the resolver.
    EXPECT_EQ(document_text(doc["dns"]["servers"]), "[" + remote + "," + c.local + "," + fake + "]")
        << c.resolver;
  }
}

TEST(Document, FrameSections) {
  const json node = hysteria2_node();
  const json doc = engine_document(
      node, RoutePlan{},
      RunValues{"abc123", 80, "", "/home/u/.config/Kuvo Connect/vpn_config.json", "/nonexistent", "warn"});
  // items() walks the keys in sorted order, so the expected names are alphabetical. Comparing the
  // full list also catches a section that was added.
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"dns", "experimental", "inbounds", "log", "outbounds", "route"}));
  EXPECT_EQ(doc["inbounds"], json::parse(R"([{"address":["172.25.213.1/30"],"auto_route":true,
    "interface_name":"kuvotun","mtu":1420,"stack":"mixed","strict_route":true,"tag":"tun-in","type":"tun"}])"));
  // The counters endpoint is the loopback address joined with the port, here 80, and the cache
  // path is derived from the document's own path, whose space stays as it is.
  EXPECT_EQ(doc["experimental"], json::parse(R"({
    "cache_file":{"enabled":true,"path":"/home/u/.config/Kuvo Connect/vpn_cache.db","store_fakeip":true},
    "stats_api":{"external_controller":"127.0.0.1:80","secret":"abc123"}})"));
  EXPECT_EQ(doc["log"], json::parse(R"({"level":"warn"})"));
  // The given outbound stands first and unchanged; the direct one that rules refer to by tag is
  // added after it.
  EXPECT_EQ(doc["outbounds"], json::array({node, {{"tag", "direct"}, {"type", "direct"}}}));
}

// The last path component is replaced and the folder kept. A bare file name stays bare, but a path
// without a file name, which includes "/", falls back to the current folder instead of the root.
TEST(Document, CacheFileBesideTheDocument) {
  const struct {
    const char* config;
    const char* cache;
  } cases[] = {
      {"/data/vpn_config.json", "/data/vpn_cache.db"},
      {"/vpn_config.json", "/vpn_cache.db"},
      {"vpn_config.json", "vpn_cache.db"},
      {"", "./vpn_cache.db"},
      {"/", "./vpn_cache.db"},
  };
  for (const auto& c : cases) EXPECT_EQ(cache_file_path(c.config).string(), c.cache) << c.config;
}

// A level passes only when it equals one of five lower-case names exactly: neither case nor a
// leading space is forgiven. An unset variable arrives as a null pointer and gives "error", like
// an unknown word.
TEST(Document, LogLevelFromTheEnvironmentValue) {
  const struct {
    const char* value;
    const char* level;
  } cases[] = {
      {nullptr, "error"}, {"trace", "trace"}, {"debug", "debug"},   {"info", "info"}, {"warn", "warn"},
      {"error", "error"}, {"DEBUG", "error"}, {"verbose", "error"}, {"", "error"},    {" warn", "error"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(engine_log_level(c.value), c.level) << (c.value ? c.value : "(unset)");
}

// Compact, keys in byte order at every depth (the copied outbound too), control
// characters escaped, other text as it is, broken UTF-8 replaced.
TEST(Document, TextForm) {
  // 'Z' (0x5A) sorts before 'z' (0x7A), and the lone 0xC3 key sorts last by its raw byte. Each
  // broken byte becomes U+FFFD, the three bytes EF BF BD; the library's default dump() would throw
  // on them.
  const json tree = {{"b", {{"z", 1}, {"Z", true}}}, {"a", "é/\x01\n\"\\"}, {"\xc3", "x\xff"}};
  EXPECT_EQ(document_text(tree),
            "{\"a\":\"é/\\u0001\\n\\\"\\\\\",\"b\":{\"Z\":true,\"z\":1},\"\xEF\xBF\xBD\":\"x\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace kuvocore::generator::testing
