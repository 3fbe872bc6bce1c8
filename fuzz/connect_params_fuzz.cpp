// The parameters of the service's connect method: any text gives parameters or a fault
// text; parameters written back as an object or as an array read the same; the routing
// plan built from them holds no two entries that should have been merged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/src/connect/connect_params.h"
#include "core/src/connect/route_plan_builder.h"
#include "core/src/connect/unique_list.h"

namespace {

using json = nlohmann::json;
using kuvocore::connect::ConnectParams;

void check_reread(const json& written, const ConnectParams& params) {
  const auto again =
      kuvocore::connect::read_connect_params(written.dump(-1, ' ', false, json::error_handler_t::replace));
  if (!again || *again != params) std::abort();
}

void check_unique(const std::vector<std::string>& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    for (std::size_t j = i + 1; j < list.size(); ++j) {
      if (kuvocore::connect::equal_ignoring_ascii_case(list[i], list[j])) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto params = kuvocore::connect::read_connect_params(text);
  if (!params) {
    if (params.error().empty()) std::abort();
    return 0;
  }
  json apps = json::array();
  for (const auto& app : params->apps) apps.push_back({{"exe_path", app.exe_path}, {"name", app.name}});
  check_reread({{"apps", apps},
                {"link", params->link},
                {"mode", params->mode},
                {"reload", params->reload},
                {"sites", params->sites}},
               *params);
  check_reread(json::array({params->link, params->mode, apps, params->sites, params->reload}), *params);
  const kuvocore::RoutePlan plan = kuvocore::connect::build_route_plan(*params, {});
  for (const auto* list : {&plan.process_names, &plan.process_paths, &plan.app_dirs, &plan.domains,
                           &plan.domain_suffixes, &plan.ip_cidrs, &plan.service_rule_sets}) {
    check_unique(*list);
  }
  return 0;
}
