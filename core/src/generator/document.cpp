/*
 * Assembles the engine's configuration tree from the plan, the node's outbound and the values of
 * one run. The plan is first turned into working lists and rule-set references, and the DNS and
 * route sections are then built from that same pair, so that a name gets a DNS answer that fits
 * its route. DNS rules run from the narrow to the general: fixed names, the plan's names, rule
 * sets, then in everywhere mode a catch-all.
 */
#include "core/src/generator/document.h"

#include <array>
#include <string>

#include "core/src/generator/json_string_array.h"
#include "core/src/generator/plan_lists.h"
#include "core/src/generator/route_section.h"
#include "core/src/generator/rule_sets.h"
#include "core/src/generator/site_lists.h"
#include "kuvo/settings.h"

namespace kuvocore::generator {

namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 5> kLogLevels = {"trace", "debug", "info", "warn", "error"};
constexpr std::string_view kDefaultLogLevel = "error";
constexpr std::string_view kCacheFileName = "vpn_cache.db";
constexpr std::string_view kGeoFolder = "geo";
constexpr std::string_view kTunAddress = "172.25.213.1/30";
constexpr std::string_view kTunName = "kuvotun";
constexpr int kTunMtu = 1420;

json servers(std::string_view resolver) {
  json local = {{"tag", kDnsLocal}, {"type", "local"}};
  // A known resolver replaces the whole object but keeps the tag, so rules that name dns-local
  // hold in both cases.
  if (!resolver.empty()) local = {{"server", resolver}, {"tag", kDnsLocal}, {"type", "udp"}};
  return json::array({
      {{"detour", kProxyTag},
       {"server", kuvo::settings::remote_dns_server},
       {"tag", kDnsRemote},
       {"type", "https"}},
      std::move(local),
      {{"inet4_range", kFakeIpRange}, {"tag", kDnsFake}, {"type", "fakeip"}},
  });
}

// DNS rules 1 to 4: no HTTPS/SVCB records (they would carry real addresses past the
// fake ones), local and own names from the local resolver, then the plan's names.
json leading_dns_rules(const WorkingLists& lists, bool selected) {
  json rules = json::array({
      {{"query_type", json::array({"HTTPS", "SVCB"})}, {"action", "reject"}},
      {{"domain", json::array({LOCAL_HOST})},
       {"domain_suffix", json_string_array(LOCAL_SUFFIXES)},
       {"server", kDnsLocal}},
      {{"domain", json::array({OWN_WEB_DOMAIN})},
       {"domain_suffix", json_string_array(OWN_SERVICE_DOMAINS)},
       {"server", kDnsLocal}},
  });
  // One filled list is enough: with suffixes only, the rule still carries an empty "domain" array.
  // The route section tests the same condition, so both sections have a name rule or neither has.
  if (lists.has_names()) {
    json rule = name_list_server(selected);
    rule["domain"] = json_string_array(lists.domains);
    rule["domain_suffix"] = json_string_array(lists.suffixes);
    rules.push_back(std::move(rule));
  }
  return rules;
}

json dns_section(const WorkingLists& lists, const RuleSetRefs& refs, const RoutePlan& plan,
                 std::string_view resolver) {
  json rules = leading_dns_rules(lists, plan.selected);
  for (auto& rule : rule_set_dns_rules(refs, plan.selected)) rules.push_back(std::move(rule));
  // Everywhere mode: every other name gets a fake address, so the node gets the name.
  if (!plan.selected) {
    // Stays last because it takes A and AAAA questions for any name; placed earlier, it would
    // answer listed names with fake addresses too. Other question types fall through to "final".
    rules.push_back({{"query_type", json::array({"A", "AAAA"})}, {"server", kDnsFake}, {"rewrite_ttl", 1}});
  }
  return {
      {"final", mode_tags(plan.selected).dns_final},
      {"independent_cache", true},
      {"rules", std::move(rules)},
      {"servers", servers(resolver)},
      {"strategy", "ipv4_only"},
  };
}

json tun_inbound() {
  return {
      {"address", json::array({kTunAddress})},
      {"auto_route", true},
      {"interface_name", kTunName},
      {"mtu", kTunMtu},
      {"stack", "mixed"},
      {"strict_route", true},
      {"tag", "tun-in"},
      {"type", "tun"},
  };
}

json experimental_section(const RunValues& run) {
  return {
      {"cache_file",
       {{"enabled", true}, {"path", cache_file_path(run.config_path).string()}, {"store_fakeip", true}}},
      {"stats_api",
       {{"external_controller", "127.0.0.1:" + std::to_string(run.port)}, {"secret", run.secret}}},
  };
}

}  // namespace

std::string_view engine_log_level(const char* value) {
  if (value == nullptr) return kDefaultLogLevel;
  for (const auto level : kLogLevels) {
    // Returns the table's own text, not the argument, so the result stays valid if the environment
    // string changes. The whole text must match: "warning" and "INFO" both give "error".
    if (level == value) return level;
  }
  return kDefaultLogLevel;
}

std::filesystem::path cache_file_path(const std::filesystem::path& config_path) {
  // An empty path and a bare root such as "/" give "./vpn_cache.db". For "/x/conf.json" the result
  // is "/x/vpn_cache.db"; for "conf.json" the parent is empty and the plain file name remains.
  const bool no_parent = config_path.empty() || !config_path.has_relative_path();
  const std::filesystem::path dir = no_parent ? std::filesystem::path(".") : config_path.parent_path();
  return dir / kCacheFileName;
}

json engine_document(const json& outbound, const RoutePlan& plan, const RunValues& run) {
  const WorkingLists lists = working_lists(plan);
  // Checks the disk once for both sections. Separate checks could disagree if a rule-set file
  // appeared in between, and a DNS rule might then name a set that the route does not define.
  const RuleSetRefs refs = collect_rule_sets(plan, run.data_dir / kGeoFolder);
  return {
      {"dns", dns_section(lists, refs, plan, run.resolver)},
      {"experimental", experimental_section(run)},
      {"inbounds", json::array({tun_inbound()})},
      {"log", {{"level", run.log_level}}},
      {"outbounds", outbounds_section(outbound)},
      {"route", route_section(outbound, plan, lists, refs)},
  };
}

}  // namespace kuvocore::generator
