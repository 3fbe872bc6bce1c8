#pragma once
// The routing plan of a connect: the chosen applications and sites as the lists the
// document generator and the connection reset read.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/connect/connect_params.h"
#include "core/src/plan/route_plan.h"

namespace kuvocore::connect {

struct PlanContext {
  // True for the system's own programs, which are never routed.
  std::function<bool(std::string_view)> is_own_binary;
  std::optional<std::string> home;  // HOME, when set
};

// The plan from the parameters alone: mode, applications and sites. Nothing on disk
// is read but what `is_own_binary` looks at.
RoutePlan build_route_plan(const ConnectParams& params, const PlanContext& context);

// One site entry: a preset, a country, an address or range, a catalogue service or a
// domain. Entries that name nothing add nothing.
void add_site(RoutePlan& plan, std::string_view entry);

}  // namespace kuvocore::connect
