#pragma once
// The document's `outbounds` and `route` sections, and the DNS rules that go with the
// rule sets the route names. Listed traffic goes one way and the rest the other, as
// the mode says; a fixed frame keeps the node, local names, private ranges and DNS in
// order in both modes.
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/src/generator/plan_lists.h"
#include "core/src/generator/rule_sets.h"
#include "core/src/plan/route_plan.h"

namespace kuvocore::generator {

// The engine's fake addresses: the fake DNS server hands them out, and the route
// refuses what reaches one without a name behind it.
inline constexpr std::string_view kFakeIpRange = "198.18.0.0/15";

// The node's outbound as the link reader made it, then the direct outbound.
nlohmann::json outbounds_section(const nlohmann::json& outbound);

// The route rules in order, before the UDP pass.
nlohmann::json route_rules(const nlohmann::json& outbound, const RoutePlan& plan, const WorkingLists& lists,
                           const RuleSetRefs& refs);

// The DNS rules of the referenced site sets: domestic, countries, services.
nlohmann::json rule_set_dns_rules(const RuleSetRefs& refs, bool selected);

// The whole `route` object, the UDP pass included.
nlohmann::json route_section(const nlohmann::json& outbound, const RoutePlan& plan, const WorkingLists& lists,
                             const RuleSetRefs& refs);

}  // namespace kuvocore::generator
