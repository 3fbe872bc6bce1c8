/*
 * Rewrites a routing record in place, in an order that matters: display names become the preset
 * word, the preset leaves the site list and sets its flag, and then the separate selected list is
 * merged in. The result tells the caller whether to save.
 */
#include "src/core/app/routing_migration.h"

#include <algorithm>

namespace kuvo_client {
namespace {

// Folds ASCII letters alone, so the bytes of other scripts must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

bool strip_all_ru_preset(std::vector<std::string>& sites) {
  const auto removed = std::erase(sites, std::string(kAllRuPreset));
  return removed > 0;
}

bool migrate_routing(RoutingData& routing) {
  bool renamed = false;
  for (auto& site : routing.sites) {
    if (site == "Все российские сайты" || site == "All Russian sites") {
      site = kAllRuPreset;
      renamed = true;
    }
  }
  const bool stripped = strip_all_ru_preset(routing.sites);
  if (stripped) routing.all_ru_everywhere = true;
  const bool had_selected = routing.sites_selected.has_value();
  if (had_selected) {
    std::vector<std::string> selected = std::move(*routing.sites_selected);
    // The mere presence of the old list, even an empty one, counts as a change, so the record is
    // saved without it.
    routing.sites_selected.reset();
    if (strip_all_ru_preset(selected)) routing.all_ru_selected = true;
    for (auto& site : selected) {
      // The search covers sites added in earlier rounds too, so repeats within the selected list
      // are dropped. When "example.com" is held, "Example.com" is skipped and the held spelling
      // stays.
      const bool held = std::any_of(routing.sites.begin(), routing.sites.end(), [&](const std::string& have) {
        return equal_ignoring_ascii_case(have, site);
      });
      if (!held) routing.sites.push_back(std::move(site));
    }
  }
  return renamed || stripped || had_selected;
}

}  // namespace kuvo_client
