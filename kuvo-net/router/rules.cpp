/*
 * Decides what happens to a flow. Router::route walks the entries in order; for each,
 * conditions_hold tests the rule's conditions as one conjunction, rule_matches applies the
 * inversion, and the first hit supplies the action. A flow that lacks the data a condition asks
 * for fails that condition, so Router::needs_process has to be consulted before routing to learn
 * whether the process details must be filled in. Matching changes neither the table nor the flow.
 */
#include "kuvo-net/router/rules.h"

#include <algorithm>

#include "kuvo-common/unicode_case.h"
#include "kuvo-net/router/srs_matcher.h"

namespace kuvo_net {

using kuvo_common::IpAddr;

namespace {

// Folds only A to Z; all other bytes, including those of multi-byte UTF-8 letters, must be equal.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// `net` must have its host bits clear, because only `a` is masked: 0xAC1F0001 with prefix 12
// becomes 0xAC100000 and matches that net, while 0xAC200001 becomes 0xAC200000 and does not.
bool in_v4(std::uint32_t a, std::uint32_t net, unsigned prefix) {
  // Prefix 0 is handled apart, since shifting a 32-bit value by 32 is undefined.
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (a & mask) == net;
}

bool v4_private(std::uint32_t a) {
  struct Net {
    std::uint32_t net;
    unsigned prefix;
  };
  static constexpr Net kPrivate[] = {
      {0x0A000000, 8},  {0x7F000000, 8},  {0xA9FE0000, 16}, {0xAC100000, 12},
      {0xC0A80000, 16}, {0x64400000, 10}, {0xC0000000, 24}, {0xC0000200, 24},
      {0xC6120000, 15}, {0xC6336400, 24}, {0xCB007100, 24},
  };
  // These two are single addresses, not ranges: 0x00000001 is not covered.
  if (a == 0 || a == 0xFFFFFFFF) return true;
  return std::any_of(std::begin(kPrivate), std::end(kPrivate),
                     [a](const Net& n) { return in_v4(a, n.net, n.prefix); });
}

// Takes one optional leading plus and then digits only: "+80" gives 80, "0080" gives 80, while "+"
// and "++80" fail.
std::optional<std::uint16_t> parse_port_side(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps `v` at 655359 at the most, so a long digit string cannot wrap
    // around to a valid port.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

}  // namespace

bool ip_is_private(const IpAddr& addr) {
  // Unmapping comes first, so an address that has an IPv4 form is judged by the IPv4 table and not
  // by the IPv6 tests below.
  const IpAddr a = addr.unmapped();
  if (a.is_v4()) return v4_private(a.v4_value());
  const auto b = a.v6_bytes();
  if (a.is_unspecified() || a.is_loopback()) return true;
  if ((b[0] & 0xFE) == 0xFC) return true;                  // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
  return false;
}

// An empty side takes the end of the port space, so "1000:" gives (1000, 65535). A second colon
// lands in the high side and fails there as a non-digit.
std::optional<std::pair<std::uint16_t, std::uint16_t>> parse_port_range(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    auto p = parse_port_side(text);
    if (!p) return std::nullopt;
    return std::pair{*p, *p};
  }
  const std::string_view lo_text = text.substr(0, colon);
  const std::string_view hi_text = text.substr(colon + 1);
  std::uint16_t lo = 0, hi = 65535;
  if (!lo_text.empty()) {
    auto p = parse_port_side(lo_text);
    if (!p) return std::nullopt;
    lo = *p;
  }
  if (!hi_text.empty()) {
    auto p = parse_port_side(hi_text);
    if (!p) return std::nullopt;
    hi = *p;
  }
  // conditions_hold needs low <= high, or the range would match no port; "90:80" therefore becomes
  // (80, 90).
  return std::pair{std::min(lo, hi), std::max(lo, hi)};
}

bool Rule::needs_process() const {
  // The two optionals count by presence: an engaged but empty path_expressions still asks for the
  // process, and conditions_hold then fails it.
  if (package_names || !process_names.empty() || !process_paths.empty() || path_expressions) return true;
  return std::any_of(rule_sets.begin(), rule_sets.end(), [](const auto& set) {
    return std::any_of(set->rules.begin(), set->rules.end(), rule_needs_process);
  });
}

namespace {

// Conditions are joined by AND, the values inside one by OR. With no condition set the result is
// true for every flow. Inversion is left to rule_matches.
bool conditions_hold(const Rule& r, const FlowMeta& f) {
  const IpAddr* dest_ip = f.destination.ip();
  // 1. No domain.
  if (r.no_domain && (f.sniffed_domain || !dest_ip)) return false;
  // 2. Network.
  if (r.network == NetworkMatch::Tcp && f.network != Network::Tcp) return false;
  if (r.network == NetworkMatch::Udp && f.network != Network::Udp) return false;
  // 3. Ports and port ranges together.
  if (!r.ports.empty() || !r.port_ranges.empty()) {
    // Single ports and ranges form one condition: with port 443 and range 8000 to 8010, a flow to
    // 8005 passes although it is not listed.
    const bool listed = std::find(r.ports.begin(), r.ports.end(), f.port) != r.ports.end();
    const bool ranged = std::any_of(r.port_ranges.begin(), r.port_ranges.end(), [&](const auto& pr) {
      return pr.first <= f.port && f.port <= pr.second;
    });
    if (!listed && !ranged) return false;
  }
  // 4. Query types.
  if (!r.query_types.empty()) {
    if (!f.query_type ||
        std::find(r.query_types.begin(), r.query_types.end(), *f.query_type) == r.query_types.end())
      return false;
  }
  // 5. Protocols.
  if (!r.protocols.empty()) {
    if (!f.protocol || std::find(r.protocols.begin(), r.protocols.end(), *f.protocol) == r.protocols.end())
      return false;
  }
  // 6. IP version.
  if (r.ip_version) {
    if (!dest_ip) return false;
    // The address is taken as it stands, without the unmapping that ip_is_private does.
    if (dest_ip->is_v6() ? *r.ip_version != 6 : *r.ip_version != 4) return false;
  }
  // 7. Private destination.
  if (r.private_destination && (!dest_ip || !ip_is_private(*dest_ip))) return false;
  // 8. Package names.
  if (r.package_names) {
    if (!f.package_name || !r.package_names->contains(*f.package_name)) return false;
  }
  // 9. Process names, ASCII letters without case.
  if (!r.process_names.empty()) {
    if (!f.process || std::none_of(r.process_names.begin(), r.process_names.end(),
                                   [&](const std::string& n) { return ascii_iequal(n, f.process->name); }))
      return false;
  }
  // 10. Process paths, byte for byte.
  if (!r.process_paths.empty()) {
    if (!f.process ||
        std::find(r.process_paths.begin(), r.process_paths.end(), f.process->path) == r.process_paths.end())
      return false;
  }
  // 11. Path expressions.
  if (r.path_expressions) {
    if (!f.process) return false;
    // Lowered once here and shared by all the matchers of this rule.
    const std::string lowered = kuvo_common::to_lower_unicode(f.process->path);
    if (std::none_of(r.path_expressions->begin(), r.path_expressions->end(),
                     [&](const PathRegexMatcher& m) { return m.matches(f.process->path, lowered); }))
      return false;
  }
  // 12. Source addresses.
  if (r.source_addresses) {
    if (!f.source || !ip_set_contains(*r.source_addresses, f.source->ip)) return false;
  }
  // 13. Destination addresses.
  if (r.destination_addresses) {
    if (!dest_ip || !ip_set_contains(*r.destination_addresses, *dest_ip)) return false;
  }
  // 14. Domain.
  if (r.domain) {
    const std::string* name = f.name();
    if (name == nullptr || !domain_matches(*r.domain, *name)) return false;
  }
  // 15. Rule sets.
  if (!r.rule_sets.empty()) {
    // One matching rule in one set is enough. If all the sets are empty, the condition fails.
    const bool any = std::any_of(r.rule_sets.begin(), r.rule_sets.end(), [&](const auto& set) {
      return std::any_of(set->rules.begin(), set->rules.end(),
                         [&](const RuleSetRule& rr) { return rule_set_rule_matches(rr, f); });
    });
    if (!any) return false;
  }
  return true;
}

}  // namespace

bool rule_matches(const Rule& rule, const FlowMeta& flow) {
  // Inversion negates the whole conjunction, missing data included: an inverted rule on process
  // names matches a flow that has no process.
  return conditions_hold(rule, flow) != rule.invert;
}

RouteAction Router::route(const FlowMeta& flow) const {
  // Entry order is priority: an entry without conditions and without inversion hides all those
  // after it.
  for (const RouteEntry& e : entries) {
    if (rule_matches(e.rule, flow)) return e.action;
  }
  return final_action;
}

bool Router::needs_process() const {
  return std::any_of(entries.begin(), entries.end(),
                     [](const RouteEntry& e) { return e.rule.needs_process(); });
}

}  // namespace kuvo_net
