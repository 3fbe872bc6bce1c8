/*
 * Walks the route rules once and copies them into a new array, putting a UDP refusal ahead of each
 * rule that leads to the node. node_carries_udp judges a transport from its JSON; apply_udp_pass
 * takes such a verdict as a flag, which decides how much UDP the refusals cover. The caller's
 * rules stay unchanged.
 */
#include "core/src/generator/udp_pass.h"

#include "core/src/generator/plan_lists.h"

namespace kuvocore::generator {

namespace {

using nlohmann::json;

// Works on its own copy and keeps the other match fields: {"domain":"a","outbound":"proxy"}
// becomes {"domain":"a","network":"udp","action":"reject"}, with protocol ["quic"] added when the
// node carries UDP.
json refusal_of(json rule, bool carries_udp) {
  rule.erase("outbound");
  rule["network"] = "udp";
  if (carries_udp) rule["protocol"] = json::array({"quic"});
  rule["action"] = "reject";
  return rule;
}

bool goes_to_node(const json& rule) {
  const auto outbound = rule.find("outbound");
  return outbound != rule.end() && outbound->is_string() &&
         outbound->get_ref<const std::string&>() == kProxyTag;
}

}  // namespace

bool node_carries_udp(const json& outbound) {
  const auto type = outbound.find("type");
  if (type == outbound.end() || !type->is_string()) return false;
  if (type->get_ref<const std::string&>() != "naive") return true;
  const auto uot = outbound.find("udp_over_tcp");
  if (uot == outbound.end() || !uot->is_object()) return false;
  const auto enabled = uot->find("enabled");
  return enabled != uot->end() && enabled->is_boolean() && enabled->get<bool>();
}

json apply_udp_pass(const json& rules, bool carries_udp, bool everywhere) {
  json out = json::array();
  for (const auto& rule : rules) {
    if (goes_to_node(rule)) out.push_back(refusal_of(rule, carries_udp));
    out.push_back(rule);
  }
  // An empty object brings no match fields, so this refusal is limited by network and protocol
  // alone.
  if (everywhere) out.push_back(refusal_of(json::object(), carries_udp));
  return out;
}

}  // namespace kuvocore::generator
