#pragma once
// Older routing.json files: the all-Russian-sites entry under its display names or as
// a site entry, and a separate site list for the "selected" mode. Both become the
// current form: the preset as a flag per mode, one list of sites.
#include <string>
#include <vector>

#include "src/core/records/routing.h"

namespace kuvo_client {

inline constexpr std::string_view kAllRuPreset = "preset:all_ru";

// `sites` without every "preset:all_ru" (order kept); true when one was removed.
bool strip_all_ru_preset(std::vector<std::string>& sites);
// Brings a read record to the current form; true when the file must be written anew.
bool migrate_routing(RoutingData& routing);

}  // namespace kuvo_client
