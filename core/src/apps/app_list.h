#pragma once
// The steps every application list goes through before the client sees it.
#include <vector>

#include "core/src/apps/icons.h"
#include "core/src/core_state.h"

namespace kuvocore::apps {

// Keeps the first entry of each executable path (compared lower-cased), then sorts
// stably by the lower-cased name.
std::vector<AppEntry> dedupe_and_sort_apps(std::vector<AppEntry> apps);

// Without the system's own programs; the others keep their order.
std::vector<AppEntry> drop_own_apps(std::vector<AppEntry> apps);

// At most this many icon lookups run at once.
inline constexpr std::size_t kIconWorkers = 8;

// Sets each entry's icon from the icon cache, looking up the missing ones on up to
// kIconWorkers threads and caching every result (a miss too). The cache lock is held
// only to read and to store, never during the lookups.
std::vector<AppEntry> fill_icons(CoreState& core, std::vector<AppEntry> apps, const IconRoots& roots);

}  // namespace kuvocore::apps
