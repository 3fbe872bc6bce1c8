/*
 * Builds the route rules as one ordered list in three parts: the fixed frame, the plan's entries,
 * then rejects for local chatter. An earlier rule goes before a later one, so the plan cannot
 * redirect what the frame has settled, while listed traffic is matched before the closing rejects.
 * The mode changes only the outbound tags, taken from mode_tags, and not the order. route_section
 * passes the finished list through the UDP pass and adds the rule-set definitions that the rules
 * refer to by tag.
 */
#include "core/src/generator/route_section.h"

#include <algorithm>
#include <array>
#include <string>

#include "core/src/generator/json_string_array.h"
#include "core/src/generator/process_rules.h"
#include "core/src/generator/site_lists.h"
#include "core/src/generator/udp_pass.h"
#include "kuvo-common/dns_port.h"
#include "kuvo-common/ip_addr.h"

namespace kuvocore::generator {

namespace {

using nlohmann::json;

// Windows name service, NetBIOS and multicast DNS: never useful through a node.
constexpr std::array<int, 5> kLocalUdpPorts = {135, 137, 138, 139, 5353};
// A /3 fixes only the top three bits, so the IPv4 range covers first octets 224 to 255: multicast,
// the reserved block and the broadcast address.
constexpr std::array<std::string_view, 2> kMulticastRanges = {"224.0.0.0/3", "ff00::/8"};

json action_rule(std::string_view action) { return {{"action", action}}; }

json with_action(json rule, std::string_view action) {
  rule["action"] = action;
  return rule;
}

json with_outbound(json rule, std::string_view tag) {
  rule["outbound"] = tag;
  return rule;
}

// Rule 2: the node's own address never goes into the tunnel.
std::optional<json> node_rule(const json& outbound) {
  const auto server = outbound.find("server");
  // With a missing, non-text or empty server there is no node rule, and the later rules move up by
  // one.
  if (server == outbound.end() || !server->is_string()) return std::nullopt;
  const auto& text = server->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  // An address literal has to be matched as a range and a host name as a domain; under the wrong
  // key the rule would not match the node.
  const bool literal = kuvo_common::IpAddr::parse_v4(text) || kuvo_common::IpAddr::parse_v6(text);
  return with_outbound({{literal ? "ip_cidr" : "domain", json::array({text})}}, kDirectTag);
}

json doh_rule() {
  json suffixes = json::array();
  // The leading dot limits the suffix to subdomains, since a host does not end in "." plus itself.
  // The plain host is therefore listed under "domain" as well.
  for (const auto host : DOH_HOSTS) suffixes.push_back("." + std::string(host));
  return with_action({{"domain", json_string_array(DOH_HOSTS)}, {"domain_suffix", std::move(suffixes)}},
                     "reject");
}

json set_rule(const std::vector<std::string>& tags) { return {{"rule_set", json_string_array(tags)}}; }

json address_set_rule(const std::vector<std::string>& tags) {
  // Names decide by the site sets; an address set speaks only for bare addresses.
  json rule = set_rule(tags);
  rule["no_domain"] = true;
  return rule;
}

std::vector<std::string> sorted_unique(std::vector<std::string> texts) {
  std::ranges::sort(texts);
  // unique drops only neighbouring repeats, so the sort must come first: b, a, b becomes a, b, b
  // and then a, b.
  const auto repeats = std::ranges::unique(texts);
  texts.erase(repeats.begin(), repeats.end());
  return texts;
}

// Rules 1 to 11, the same in both modes: the node, the operator's domains, DNS, the fake
// range, local names and ranges stay in order whatever the plan lists.
json frame_rules(const json& outbound) {
  json rules = json::array();
  // Must come first: the protocol rule below depends on what sniffing finds out about a
  // connection.
  rules.push_back(action_rule("sniff"));
  if (auto node = node_rule(outbound)) rules.push_back(std::move(*node));
  rules.push_back(with_outbound({{"domain_suffix", json_string_array(OWN_SERVICE_DOMAINS)}}, kDirectTag));
  rules.push_back(with_outbound({{"domain", json::array({OWN_WEB_DOMAIN})}}, kProxyTag));
  rules.push_back(with_action({{"port", json::array({kuvo_common::kDnsPort})}}, "hijack-dns"));
  // The port rule above catches ordinary DNS; this one catches DNS on other ports, once it has
  // been recognised.
  rules.push_back(with_action({{"protocol", "dns"}}, "hijack-dns"));
  rules.push_back(with_action({{"ip_cidr", json::array({kFakeIpRange})}}, "reject"));
  rules.push_back(with_outbound(
      {{"domain", json::array({LOCAL_HOST})}, {"domain_suffix", json_string_array(LOCAL_SUFFIXES)}},
      kDirectTag));
  rules.push_back(with_outbound({{"ip_is_private", true}}, kDirectTag));
  // Comes after the private-range rule, so private IPv6 destinations still go direct. The DNS
  // section's "ipv4_only" strategy fits this refusal.
  rules.push_back(with_action({{"ip_version", 6}}, "reject"));
  rules.push_back(doh_rule());
  return rules;
}

// Rules 12 to 21: what the plan lists, each present only when it has entries, all to
// the mode's listed outbound.
json listed_rules(const RoutePlan& plan, const WorkingLists& lists, const RuleSetRefs& refs) {
  const std::string_view listed = mode_tags(plan.selected).listed;
  json rules = json::array();
  const auto add = [&](json rule) { rules.push_back(with_outbound(std::move(rule), listed)); };
  if (!plan.process_names.empty()) {
    add({{"process_name", json_string_array(process_name_list(plan.process_names))}});
  }
  if (!plan.process_paths.empty()) add({{"process_path", json_string_array(plan.process_paths)}});
  // The names are used twice: exactly in the process_name rule above and as path endings here.
  // Folders alone also produce this rule.
  if (auto patterns = process_path_patterns(plan.app_dirs, plan.process_names); !patterns.empty()) {
    add({{"process_path_regex", json_string_array(patterns)}});
  }
  if (lists.has_names()) {
    add({{"domain", json_string_array(lists.domains)}, {"domain_suffix", json_string_array(lists.suffixes)}});
  }
  if (!lists.ip_cidrs.empty()) add({{"ip_cidr", json_string_array(sorted_unique(lists.ip_cidrs))}});
  // These flags and tag lists are set only for files that were found, so no rule names a set
  // without a definition.
  if (refs.domestic_sites) add(set_rule({std::string(kDomesticSiteTag)}));
  if (refs.domestic_addresses) add(address_set_rule({std::string(kDomesticAddressTag)}));
  if (!refs.country_sites.empty()) add(set_rule(refs.country_sites));
  if (!refs.country_addresses.empty()) add(address_set_rule(refs.country_addresses));
  if (!refs.services.empty()) add(set_rule(refs.services));
  return rules;
}

}  // namespace

json outbounds_section(const json& outbound) {
  // The node's outbound goes in unchanged, so it must already carry the tag "proxy" that the rules
  // and "final" refer to.
  return json::array({outbound, {{"tag", kDirectTag}, {"type", "direct"}}});
}

json route_rules(const json& outbound, const RoutePlan& plan, const WorkingLists& lists,
                 const RuleSetRefs& refs) {
  json rules = frame_rules(outbound);
  for (auto& rule : listed_rules(plan, lists, refs)) rules.push_back(std::move(rule));
  rules.push_back(with_action({{"network", "udp"}, {"port", kLocalUdpPorts}}, "reject"));
  rules.push_back(with_action({{"ip_cidr", kMulticastRanges}}, "reject"));
  return rules;
}

json rule_set_dns_rules(const RuleSetRefs& refs, bool selected) {
  json rules = json::array();
  const auto add = [&](std::vector<std::string> tags) {
    json rule = name_list_server(selected);
    // A DNS question carries a name, so only site sets get a rule here. Address sets appear in the
    // route rules alone.
    rule["rule_set"] = json_string_array(tags);
    rules.push_back(std::move(rule));
  };
  if (refs.domestic_sites) add({std::string(kDomesticSiteTag)});
  if (!refs.country_sites.empty()) add(refs.country_sites);
  if (!refs.services.empty()) add(refs.services);
  return rules;
}

json route_section(const json& outbound, const RoutePlan& plan, const WorkingLists& lists,
                   const RuleSetRefs& refs) {
  // The last argument of the UDP pass is true in everywhere mode, when "final" is the proxy.
  json route = {
      {"auto_detect_interface", true},
      {"default_domain_resolver", kDnsLocal},
      {"final", mode_tags(plan.selected).rest},
      {"rules",
       apply_udp_pass(route_rules(outbound, plan, lists, refs), node_carries_udp(outbound), !plan.selected)},
  };
  // The key is left out altogether when no set was found.
  if (!refs.references.empty()) route["rule_set"] = refs.references;
  return route;
}

}  // namespace kuvocore::generator
