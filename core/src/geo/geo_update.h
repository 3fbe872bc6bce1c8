#pragma once
// A geo update: the base, service and country rule sets, each group with a download
// context of its own.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/geo/rule_set_download.h"

namespace kuvocore::geo {

struct GeoParams {
  std::vector<std::string> services;   // rule-set names
  std::vector<std::string> countries;  // two-letter codes
};

// Both lists, or both empty when `params` is not an object (or array) of two lists of
// texts with each key given once.
GeoParams read_geo_params(std::string_view params);

// Runs the three groups in order, always all three; true when any wrote a file.
bool update_rule_sets(const GeoParams& params, const std::filesystem::path& dir, const GeoSources& sources,
                      const GeoGet& get);

}  // namespace kuvocore::geo
