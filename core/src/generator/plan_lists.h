#pragma once
// What the routing mode and the plan's lists mean for every section of the document:
// where listed traffic and the rest go, which DNS server answers listed names, and the
// name and address lists with the domestic preset folded in.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/plan/route_plan.h"

namespace kuvocore::generator {

inline constexpr std::string_view kProxyTag = "proxy";
inline constexpr std::string_view kDirectTag = "direct";
inline constexpr std::string_view kDnsLocal = "dns-local";
inline constexpr std::string_view kDnsRemote = "dns-remote";
inline constexpr std::string_view kDnsFake = "dns-fake";

struct ModeTags {
  std::string_view listed;     // outbound of everything the plan lists
  std::string_view rest;       // the route's final outbound
  std::string_view dns_final;  // the DNS server of questions no rule decides
};

ModeTags mode_tags(bool selected);

// The DNS rule members that pick the server for listed names: fake addresses in
// selected mode (so the node gets the name), the local resolver in everywhere mode.
nlohmann::json name_list_server(bool selected);

// Copies of the plan's names, suffixes and ranges; the domestic preset's hosts and
// national suffixes come after the plan's own.
struct WorkingLists {
  std::vector<std::string> domains;
  std::vector<std::string> suffixes;
  std::vector<std::string> ip_cidrs;

  // The name rules (DNS and route) are written when either name list has entries.
  bool has_names() const { return !domains.empty() || !suffixes.empty(); }
};

WorkingLists working_lists(const RoutePlan& plan);

}  // namespace kuvocore::generator
