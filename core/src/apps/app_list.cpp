/*
 * Cleans up a scanned application list and gives its entries their icons. Each step takes the list
 * by value and returns it, so a caller can chain them with moves. Icons are best filled last,
 * since that step may read files for each entry still in the list. It relies on icon_names()
 * having been filled by the desktop entry scan, and shares the icon cache in CoreState with other
 * callers under that cache's lock.
 */
#include "core/src/apps/app_list.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include "kuvo-catalogue/own_binary.h"
#include "kuvo-common/unicode_case.h"

namespace kuvocore::apps {

std::vector<AppEntry> dedupe_and_sort_apps(std::vector<AppEntry> apps) {
  struct Keyed {
    std::string name;
    std::size_t index;  // equal names keep the scan's order
  };
  std::set<std::string> seen;
  std::vector<Keyed> keyed;
  for (std::size_t i = 0; i < apps.size(); ++i) {
    // With "/opt/App" followed by "/opt/app", the second insert fails and only the first entry is
    // kept, with its own spelling.
    if (!seen.insert(kuvo_common::to_lower_unicode(apps[i].exe_path)).second) continue;
    keyed.push_back({kuvo_common::to_lower_unicode(apps[i].name), i});
  }
  // Not stable_sort: libstdc++'s uses the deprecated get_temporary_buffer, an error
  // under clang; the index keeps equal names in order instead.
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.name, a.index) < std::tie(b.name, b.index);
  });
  std::vector<AppEntry> sorted;
  sorted.reserve(keyed.size());
  // Each index appears once in keyed, so no entry is moved from twice.
  for (const Keyed& entry : keyed) sorted.push_back(std::move(apps[entry.index]));
  return sorted;
}

std::vector<AppEntry> drop_own_apps(std::vector<AppEntry> apps) {
  std::erase_if(apps, [](const AppEntry& app) { return kuvo_catalogue::is_own_binary(app.exe_path); });
  return apps;
}

std::vector<AppEntry> fill_icons(CoreState& core, std::vector<AppEntry> apps, const IconRoots& roots) {
  std::vector<std::size_t> missing;
  {
    const std::lock_guard hold(core.icon_cache_lock);
    for (std::size_t i = 0; i < apps.size(); ++i) {
      if (core.icon_cache) {
        if (const auto cached = core.icon_cache->find(apps[i].exe_path); cached != core.icon_cache->end()) {
          apps[i].icon = cached->second;
          continue;
        }
      }
      missing.push_back(i);
    }
  }
  if (missing.empty()) return apps;

  // One slot per missing icon. A worker writes only the slots it claimed, so the strings need no
  // lock.
  std::vector<std::string> found(missing.size());
  std::atomic<std::size_t> next{0};
  std::exception_ptr fault;
  std::mutex fault_lock;
  auto work = [&] {
    try {
      // The increment hands each number to one worker: with 3 icons missing, 0, 1 and 2 are
      // claimed, and a claim of 3 or more ends a worker.
      for (std::size_t claimed = next++; claimed < missing.size(); claimed = next++) {
        const auto name = icon_names().find(apps[missing[claimed]].exe_path);
        found[claimed] = name ? find_icon(*name, roots) : std::string();
      }
    } catch (...) {
      // An exception leaving a thread would end the process, so the first one is kept for the
      // calling thread.
      const std::lock_guard hold(fault_lock);
      if (!fault) fault = std::current_exception();
    }
  };
  {
    // The jthreads join when this block closes, which is why found and fault can be read without a
    // lock below.
    std::vector<std::jthread> workers;
    for (std::size_t i = 0; i < std::min(missing.size(), kIconWorkers); ++i) workers.emplace_back(work);
  }
  if (fault) std::rethrow_exception(fault);

  const std::lock_guard hold(core.icon_cache_lock);
  // Checked again because the lock was released during the lookups.
  if (!core.icon_cache) core.icon_cache.emplace();
  for (std::size_t k = 0; k < missing.size(); ++k) {
    AppEntry& app = apps[missing[k]];
    core.icon_cache->insert_or_assign(app.exe_path, found[k]);
    app.icon = std::move(found[k]);
  }
  return apps;
}

}  // namespace kuvocore::apps
