#pragma once
// One compiled routing condition block (`Rule`) and its matching against a flow.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kuvo-common/ip_addr.h"
#include "kuvo-net/router/domain.h"
#include "kuvo-net/router/flow_meta.h"
#include "kuvo-net/router/ipset.h"
#include "kuvo-net/router/pathmatch.h"
#include "kuvo-net/router/srs.h"

namespace kuvo_net {

enum class NetworkMatch : std::uint8_t { Any, Tcp, Udp };

// Each condition is absent when its list or option is empty; an absent one holds.
struct Rule {
  std::vector<std::uint16_t> ports;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> port_ranges;  // low <= high
  std::vector<std::string> protocols;
  std::vector<std::uint16_t> query_types;
  std::vector<std::string> process_names;
  std::vector<std::string> process_paths;
  std::vector<std::shared_ptr<const RuleSet>> rule_sets;
  std::optional<DomainMatcher> domain;
  std::optional<IpSet> destination_addresses;
  std::optional<IpSet> source_addresses;
  std::optional<std::vector<PathRegexMatcher>> path_expressions;
  std::optional<NameSet> package_names;
  std::optional<std::uint8_t> ip_version;  // 4 or 6
  bool private_destination = false;
  bool no_domain = false;
  bool invert = false;
  NetworkMatch network = NetworkMatch::Any;

  // Whether this rule needs the flow's process (package names, process names, process
  // paths, path expressions, or a rule-set rule with package names).
  bool needs_process() const;
};

bool rule_matches(const Rule& rule, const FlowMeta& flow);

bool ip_is_private(const kuvo_common::IpAddr& addr);

// "P", "low:high", "low:", ":high", ":" → (low, high) put in order.
std::optional<std::pair<std::uint16_t, std::uint16_t>> parse_port_range(std::string_view text);

// What a route entry does with a flow: kind 0 route to the outbound at the position,
// 1 reject, 2 hijack-dns (flows treat every kind but route as a refusal).
struct RouteAction {
  enum Kind : std::uint8_t { Route = 0, Reject = 1, HijackDns = 2 };
  Kind kind = Route;
  std::size_t outbound = 0;  // position in the instance's outbound list (Route only)
  friend bool operator==(const RouteAction&, const RouteAction&) = default;
};

struct RouteEntry {
  Rule rule;
  RouteAction action;
};

// The compiled route table: entries in document order and the final action.
struct Router {
  std::vector<RouteEntry> entries;
  RouteAction final_action;

  // The first entry whose rule matches decides; else the final action.
  RouteAction route(const FlowMeta& flow) const;
  // Whether flows must carry their process for this table.
  bool needs_process() const;
};

}  // namespace kuvo_net
