#pragma once
// The installed applications, from the desktop entries of the data folders, with the
// running graphical programs added, deduplicated, sorted and with icons. The result is
// cached in CoreState until the client releases it.
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "core/src/apps/icons.h"
#include "core/src/core_state.h"

namespace kuvocore::apps {

// Where a scan looks; the service's own comes from its environment, once.
struct ScanSources {
  std::vector<std::filesystem::path> application_dirs;
  std::vector<std::filesystem::path> path_dirs;
  IconRoots icons;
  std::function<std::vector<AppEntry>()> running;
};

const ScanSources& process_scan_sources();

// The offered entries of the folders' desktop files, in folder and listing order; a file
// name met before hides later ones. Records each entry's Icon in icon_names().
std::vector<AppEntry> read_desktop_entries(const std::vector<std::filesystem::path>& application_dirs,
                                           const std::vector<std::filesystem::path>& path_dirs);

// The cached list, or nothing.
std::optional<std::vector<AppEntry>> cached_apps(CoreState& core);

// The whole scan under the scan lock, or the cached list; logs its count and duration.
std::vector<AppEntry> scan_installed_apps(CoreState& core, const ScanSources& sources);
std::vector<AppEntry> scan_installed_apps(CoreState& core);

}  // namespace kuvocore::apps
