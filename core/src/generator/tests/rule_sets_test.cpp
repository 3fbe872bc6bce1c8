// Rule-set references and their DNS and route rules: domestic preset, countries,
// services, each only when its file is in the data folder's "geo".
#include "core/src/generator/rule_sets.h"

#include <gtest/gtest.h>

#include "core/src/generator/tests/document_fixture.h"

namespace kuvocore::generator::testing {
namespace {

// Keeps order and repeats, so a comparison also shows a reference made twice.
std::vector<std::string> tags_of(const json& references) {
  std::vector<std::string> tags;
  for (const auto& ref : references) tags.push_back(ref["tag"]);
  return tags;
}

// The DNS rules after the three fixed ones, and the route rules that name rule sets.
json set_dns_rules(const json& doc) {
  // Rules are picked by their rule_set key, not by position, so the fixed rules, the listed names
  // and the closing fake rule drop out while the order of the rest is kept.
  json rules = json::array();
  for (const auto& rule : doc["dns"]["rules"]) {
    if (rule.contains("rule_set")) rules.push_back(rule);
  }
  return rules;
}

json set_route_rules(const json& doc) {
  // In selected mode this also returns the QUIC refusals, since they carry the same rule_set as
  // the proxy rules they precede.
  json rules = json::array();
  for (const auto& rule : doc["route"]["rules"]) {
    if (rule.contains("rule_set")) rules.push_back(rule);
  }
  return rules;
}

TEST(RuleSets, ReferencesOnlyPresentFiles) {
  const struct {
    const char* what;
    std::vector<std::string> files;
    std::vector<std::string> countries;
    std::vector<std::string> services;
    bool all_ru;
    std::vector<std::string> tags;
    // Only site and service sets appear here. Address sets have no DNS rule, as a query is routed
    // by name before an address is known.
    const char* dns;    // DNS rules naming rule sets (everywhere mode)
    // The order is site sets, address sets, services. Countries share one rule of each kind, as in
    // ["geoip-cn","geoip-ua"], but the preset keeps its own rule ahead of theirs. Address rules
    // also carry no_domain.
    const char* route;  // route rules naming rule sets (everywhere mode)
  } cases[] = {
      {"cn, both files",
       {"geosite-cn.srs", "geoip-cn.srs"},
       {"cn"},
       {},
       false,
       {"geosite-cn", "geoip-cn"},
       R"([{"rule_set":["geosite-cn"],"server":"dns-local"}])",
       R"([{"outbound":"direct","rule_set":["geosite-cn"]},
           {"no_domain":true,"outbound":"direct","rule_set":["geoip-cn"]}])"},
      {"code in capitals", {"geosite-cn.srs", "geoip-cn.srs"}, {"CN", " cn"}, {}, false, {}, "[]", "[]"},
      {"kz: no site set",
       {"geosite-kz.srs", "geoip-kz.srs"},
       {"kz"},
       {},
       false,
       {"geoip-kz"},
       "[]",
       R"([{"no_domain":true,"outbound":"direct","rule_set":["geoip-kz"]}])"},
      {"ir: category set",
       {"geosite-category-ir.srs"},
       {"ir"},
       {},
       false,
       {"geosite-category-ir"},
       R"([{"rule_set":["geosite-category-ir"],"server":"dns-local"}])",
       R"([{"outbound":"direct","rule_set":["geosite-category-ir"]}])"},
      {"a country twice, services twice",
       {"geosite-cn.srs", "geoip-cn.srs", "geoip-ua.srs", "geosite-telegram.srs"},
       {"cn", "ua", "cn", "ru"},
       {"telegram", "youtube", "telegram"},
       false,
       {"geosite-cn", "geoip-cn", "geoip-ua", "geosite-telegram", "geosite-telegram"},
       R"([{"rule_set":["geosite-cn"],"server":"dns-local"},
           {"rule_set":["geosite-telegram","geosite-telegram"],"server":"dns-local"}])",
       R"([{"outbound":"direct","rule_set":["geosite-cn"]},
           {"no_domain":true,"outbound":"direct","rule_set":["geoip-cn","geoip-ua"]},
           {"outbound":"direct","rule_set":["geosite-telegram","geosite-telegram"]}])"},
      {"domestic preset, both files",
       {"geosite-category-ru.srs", "geoip-ru.srs", "geoip-kz.srs"},
       {"kz"},
       {},
       true,
       {"geosite-ru", "geoip-ru", "geoip-kz"},
       R"([{"rule_set":["geosite-ru"],"server":"dns-local"}])",
       R"([{"outbound":"direct","rule_set":["geosite-ru"]},
           {"no_domain":true,"outbound":"direct","rule_set":["geoip-ru"]},
           {"no_domain":true,"outbound":"direct","rule_set":["geoip-kz"]}])"},
      {"domestic preset, addresses only",
       {"geoip-ru.srs"},
       {},
       {},
       true,
       {"geoip-ru"},
       "[]",
       R"([{"no_domain":true,"outbound":"direct","rule_set":["geoip-ru"]}])"},
      {"domestic preset without files", {"geosite-ru.srs"}, {}, {}, true, {}, "[]", "[]"},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case, so files of an earlier case cannot make a set appear in a
    // later one.
    TempDir data;
    for (const auto& file : c.files) data.add_rule_set(file);
    RoutePlan plan;
    plan.countries = c.countries;
    plan.service_rule_sets = c.services;
    plan.all_ru = c.all_ru;
    const json doc = document_of(hysteria2_node(), plan, data.path());
    // The key is missing when nothing was found, hence the empty default; the next check makes
    // sure it is missing and not just empty.
    EXPECT_EQ(tags_of(doc["route"].value("rule_set", json::array())), c.tags) << c.what;
    EXPECT_EQ(doc["route"].contains("rule_set"), !c.tags.empty()) << c.what;
    EXPECT_EQ(set_dns_rules(doc), json::parse(c.dns)) << c.what;
    EXPECT_EQ(set_route_rules(doc), json::parse(c.route)) << c.what;
  }
}

// A reference joins the tag that rules use to the file's full path, and the two names may differ:
// the tag geosite-ru points to geosite-category-ru.srs. Rules must therefore name the tag, never
// the file.
TEST(RuleSets, ReferenceShapeAndSelectedMode) {
  TempDir data;
  data.add_rule_set("geosite-category-ru.srs");
  data.add_rule_set("geoip-ru.srs");
  RoutePlan plan;
  plan.all_ru = true;
  plan.selected = true;
  const json doc = document_of(hysteria2_node(), plan, data.path());
  const std::string geo = (data.path() / "geo").string();
  EXPECT_EQ(
      doc["route"]["rule_set"],
      json::array(
          {{{"format", "binary"},
            {"path", geo + "/geosite-category-ru.srs"},
            {"tag", "geosite-ru"},
            {"type", "local"}},
           {{"format", "binary"}, {"path", geo + "/geoip-ru.srs"}, {"tag", "geoip-ru"}, {"type", "local"}}}));
  // In selected mode the site set is what goes to the node, so its names get fake addresses. The
  // address set again adds no DNS rule.
  EXPECT_EQ(set_dns_rules(doc),
            json::parse(R"([{"rewrite_ttl":1,"rule_set":["geosite-ru"],"server":"dns-fake"}])"));
  // Each rule to the node follows its QUIC refusal.
  EXPECT_EQ(set_route_rules(doc), json::parse(R"([
    {"action":"reject","network":"udp","protocol":["quic"],"rule_set":["geosite-ru"]},
    {"outbound":"proxy","rule_set":["geosite-ru"]},
    {"action":"reject","network":"udp","no_domain":true,"protocol":["quic"],"rule_set":["geoip-ru"]},
    {"no_domain":true,"outbound":"proxy","rule_set":["geoip-ru"]}])"));
  // The DNS rules keep their order: the plan's names (the preset's), then the site set.
  const json& rules = doc["dns"]["rules"];
  // Three frame rules, the preset's names and its site set make five; selected mode has no closing
  // fake rule. The size check also guards the two indexes below.
  ASSERT_EQ(rules.size(), 5u);
  EXPECT_TRUE(rules[3].contains("domain_suffix"));
  EXPECT_TRUE(rules[4].contains("rule_set"));
}

}  // namespace
}  // namespace kuvocore::generator::testing
