#pragma once
// The rule-set files a document names: the domestic preset's, the chosen countries'
// and the chosen services', each only when its file lies in the rule-set folder now.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/plan/route_plan.h"

namespace kuvocore::generator {

inline constexpr std::string_view kDomesticSiteTag = "geosite-ru";
inline constexpr std::string_view kDomesticAddressTag = "geoip-ru";

struct RuleSetRefs {
  nlohmann::json references = nlohmann::json::array();  // the route's `rule_set`, in order made
  bool domestic_sites = false;
  bool domestic_addresses = false;
  std::vector<std::string> country_sites;      // each tag once
  std::vector<std::string> country_addresses;  // each tag once
  std::vector<std::string> services;           // repeats stay
};

// Domestic names and addresses, then per country (plan order) its site set and its
// address set, then the services. Unknown country codes and missing files are skipped.
RuleSetRefs collect_rule_sets(const RoutePlan& plan, const std::filesystem::path& geo_dir);

}  // namespace kuvocore::generator
