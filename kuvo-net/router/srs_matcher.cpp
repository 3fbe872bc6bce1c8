/*
 * Evaluates one rule of a rule set against a flow. Logical rules recurse into their sub-rules
 * until default rules are reached, whose present items must all hold while one value within an
 * item suffices. Every level applies its own inversion to its own result, so nested inversions add
 * up. rule_needs_process walks the same tree without a flow, to tell beforehand whether package
 * names will be asked for.
 */
#include "kuvo-net/router/srs_matcher.h"

#include <algorithm>
#include <string_view>

namespace kuvo_net {

namespace {

bool contains_text(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool default_rule_matches(const SrsDefaultRule& d, const FlowMeta& flow) {
  // Returned before the inversion, so an inverted rule of this kind does not turn into one that
  // matches everything.
  if (d.only_skipped) return false;
  const std::string* name = flow.name();
  std::optional<std::string> reversed;
  // Computed on first use and shared by the domain and adguard tests. Dereferences `name`, so each
  // caller must rule out null first.
  const auto reversed_name = [&]() -> const std::string& {
    if (!reversed) reversed = reverse_name(*name);
    return *reversed;
  };
  const auto check = [&]() {
    if (d.domain) {
      if (name == nullptr || !name_trie_contains(*d.domain, reversed_name())) return false;
    }
    if (d.keywords) {
      if (name == nullptr) return false;
      // A plain substring test with case: "goo" is found anywhere in the name, across label
      // borders too.
      if (std::none_of(d.keywords->begin(), d.keywords->end(),
                       [&](const std::string& k) { return name->find(k) != std::string::npos; }))
        return false;
    }
    if (d.adguard) {
      if (name == nullptr) return false;
      // The whole reversed name plainly once; then only wildcard-marked keys, one
      // label shorter each round, so an item never matches a name that merely
      // starts with it.
      std::string_view key = reversed_name();
      bool hit = adguard_trie_matches(*d.adguard, key);
      std::string marked;
      // For the key "x.y.z" the marked rounds try "x.y.z", "y.z" and "z"; the last label is tested
      // before the missing dot ends the loop.
      while (!hit) {
        marked.assign(1, static_cast<char>(kTrieLabelWildcard));
        marked.append(key);
        if (adguard_trie_matches(*d.adguard, marked)) {
          hit = true;
          break;
        }
        const std::size_t dot = key.find('.');
        if (dot == std::string_view::npos) break;
        key.remove_prefix(dot + 1);
      }
      if (!hit) return false;
    }
    if (d.destination_addresses) {
      const auto* ip = flow.destination.ip();
      if (ip == nullptr || !ip_set_contains(*d.destination_addresses, *ip)) return false;
    }
    if (d.source_addresses) {
      if (!flow.source || !ip_set_contains(*d.source_addresses, flow.source->ip)) return false;
    }
    if (d.ports) {
      if (std::find(d.ports->begin(), d.ports->end(), flow.port) == d.ports->end()) return false;
    }
    if (d.networks) {
      // Any network other than Tcp is compared as "udp".
      const std::string_view want = flow.network == Network::Tcp ? "tcp" : "udp";
      if (!contains_text(*d.networks, want)) return false;
    }
    if (d.package_names) {
      if (!flow.package_name || !contains_text(*d.package_names, *flow.package_name)) return false;
    }
    if (d.query_types) {
      if (!flow.query_type ||
          std::find(d.query_types->begin(), d.query_types->end(), *flow.query_type) == d.query_types->end())
        return false;
    }
    return true;
  };
  // Missing data also counts as a failed check, so an inverted domain rule matches a flow without
  // a name.
  return check() != d.invert;
}

}  // namespace

bool rule_set_rule_matches(const RuleSetRule& rule, const FlowMeta& flow) {
  if (const auto* d = std::get_if<SrsDefaultRule>(&rule.rule)) return default_rule_matches(*d, flow);
  const auto& l = std::get<SrsLogicalRule>(rule.rule);
  bool result;
  if (l.all) {
    // Without sub-rules this gives true and the any_of branch false, each before inversion.
    result = std::all_of(l.rules.begin(), l.rules.end(),
                         [&](const RuleSetRule& r) { return rule_set_rule_matches(r, flow); });
  } else {
    result = std::any_of(l.rules.begin(), l.rules.end(),
                         [&](const RuleSetRule& r) { return rule_set_rule_matches(r, flow); });
  }
  return result != l.invert;
}

bool rule_needs_process(const RuleSetRule& rule) {
  // Presence decides, so an empty package list counts as well.
  if (const auto* d = std::get_if<SrsDefaultRule>(&rule.rule)) return d->package_names.has_value();
  const auto& l = std::get<SrsLogicalRule>(rule.rule);
  return std::any_of(l.rules.begin(), l.rules.end(), rule_needs_process);
}

}  // namespace kuvo_net
