/*
 * Builds the list of installed applications from desktop entry files and running programs, and
 * keeps it in CoreState. A request first looks in the cache; on a miss it takes the scan lock,
 * looks again, then reads the folders, adds the running programs, cleans the list, fills the icons
 * and stores the result. Reading an entry also records its icon name in icon_names(), which the
 * later icon step needs, so the folders must be read first. The scan lock is held throughout,
 * while the cache lock is taken only for short copies.
 */
#include "core/src/apps/installed_scan.h"

#include <chrono>
#include <set>

#include <fmt/format.h>

#include "core/src/apps/app_list.h"
#include "core/src/apps/bounded_file.h"
#include "core/src/apps/desktop_entry.h"
#include "core/src/apps/running_scan.h"
#include "core/src/apps/search_dirs.h"
#include "core/src/log/service_log.h"
#include "kuvo-common/unicode.h"
#include "kuvo-common/unicode_case.h"

namespace kuvocore::apps {
namespace {

constexpr std::string_view kDesktopSuffix = ".desktop";
// The length of ".desktop" itself, so a file with exactly that name still passes the size check.
constexpr std::size_t kMinFileName = 8;

// Desktop entries are a few KiB; more than this is no desktop entry worth reading on.
constexpr std::size_t kMaxDesktopFileBytes = 1024 * 1024;

// The file's lines up to the first that is not UTF-8.
std::optional<std::string> read_valid_lines(const std::filesystem::path& path) {
  // The whole flag is not consulted: of a longer file, the part within the limit is still used.
  auto file = read_regular_file(path, kMaxDesktopFileBytes);
  if (!file) return std::nullopt;
  std::string_view rest = file->bytes;
  std::size_t valid = 0;
  while (valid < rest.size()) {
    const auto end = rest.find('\n', valid);
    // The newline belongs to its line: for "ab\ncd" the first line ends at 3 and the last at 5,
    // which ends the loop.
    const std::size_t line_end = end == std::string_view::npos ? rest.size() : end + 1;
    // A line is kept or dropped as a whole, so a character cut in two at the size limit costs its
    // entire line.
    if (!kuvo_common::is_valid_utf8(rest.substr(valid, line_end - valid))) break;
    valid = line_end;
  }
  file->bytes.resize(valid);
  return std::move(file->bytes);
}

// The executable an Exec line starts, when it exists.
std::optional<std::string> entry_executable(const DesktopEntry& entry,
                                            const std::vector<std::filesystem::path>& path_dirs) {
  auto command = exec_command(entry.exec);
  if (!command) return std::nullopt;
  std::string executable = *command;
  // A bare name is looked up in the path folders. If it is not found there the name stays as it
  // is, and program_exists below decides.
  if (!command->starts_with('/')) {
    if (const auto found = find_in_path(*command, path_dirs)) {
      executable = kuvo_common::utf8_lossy(found->native());
      if (executable.empty()) return std::nullopt;
    }
  }
  if (!program_exists(executable, path_dirs)) return std::nullopt;
  return executable;
}

}  // namespace

const ScanSources& process_scan_sources() {
  // Initialised once, on the first call, so later changes to the environment do not alter the
  // folders.
  static const ScanSources sources{
      .application_dirs = application_dirs_of(process_environment()),
      .path_dirs = path_dirs(),
      .icons = process_icon_roots(),
      .running = [] { return scan_running_apps(); },
  };
  return sources;
}

std::vector<AppEntry> read_desktop_entries(const std::vector<std::filesystem::path>& application_dirs,
                                           const std::vector<std::filesystem::path>& path_dirs) {
  std::vector<AppEntry> apps;
  std::set<std::string> seen;
  // The order of the folders is their precedence, because a file name seen in an earlier folder
  // hides the same name in later ones.
  for (const auto& dir : application_dirs) {
    std::error_code error;
    std::filesystem::directory_iterator files(dir, error);
    // A folder that cannot be opened is skipped instead of ending the scan; an error part way
    // through ends only that folder's walk and keeps what was read.
    if (error) continue;
    for (; files != std::filesystem::directory_iterator(); files.increment(error)) {
      if (error) break;
      const std::string file_name = files->path().filename().native();
      if (!kuvo_common::is_valid_utf8(file_name) || file_name.size() < kMinFileName ||
          !file_name.ends_with(kDesktopSuffix))
        continue;
      // Tested before the name is marked as seen, so a directory called "x.desktop" does not hide
      // a real file of that name in a later folder.
      if (std::error_code kind_error; files->is_directory(kind_error)) continue;
      // The first folder's file wins, even when it cannot be read or hides its entry.
      if (!seen.insert(file_name).second) continue;
      const auto text = read_valid_lines(files->path());
      if (!text) continue;
      const DesktopEntry entry = parse_desktop_entry(*text);
      if (!is_offered(entry)) continue;
      if (!entry.try_exec.empty() && !program_exists(entry.try_exec, path_dirs)) continue;
      auto executable = entry_executable(entry, path_dirs);
      if (!executable) continue;
      // The list entry has no field for the icon name, so it is stored under the executable's
      // path, where fill_icons looks it up.
      if (!entry.icon.empty()) icon_names().record(*executable, entry.icon);
      apps.push_back({.name = entry.name, .exe_path = std::move(*executable), .icon = {}});
    }
  }
  return apps;
}

std::optional<std::vector<AppEntry>> cached_apps(CoreState& core) {
  // The list is copied under the lock, so the caller may change its copy freely.
  const std::lock_guard hold(core.apps_cache_lock);
  return core.apps_cache;
}

std::vector<AppEntry> scan_installed_apps(CoreState& core, const ScanSources& sources) {
  if (auto cached = cached_apps(core)) return std::move(*cached);
  // One scan runs at a time. Others wait here, and the second cache check spares them from
  // repeating the work.
  const std::lock_guard scanning(core.scan_lock);
  if (auto cached = cached_apps(core)) return std::move(*cached);  // finished while this one waited

  const auto started = std::chrono::steady_clock::now();
  std::vector<AppEntry> apps;
  try {
    // Desktop entries go in before running programs. Deduplication keeps the first entry of a
    // path, so a program found by both keeps its menu name.
    apps = read_desktop_entries(sources.application_dirs, sources.path_dirs);
    if (sources.running) {
      auto running = sources.running();
      apps.insert(apps.end(), std::make_move_iterator(running.begin()),
                  std::make_move_iterator(running.end()));
    }
    apps = drop_own_apps(dedupe_and_sort_apps(std::move(apps)));
  } catch (const std::exception&) {
    log_apps("паника при скане приложений");
    // Drops whatever was gathered before the failure, so the steps below work on an empty list.
    apps.clear();
  }
  // Outside the try block: an exception from the icon lookup reaches the caller, and the
  // application cache stays unset.
  apps = fill_icons(core, std::move(apps), sources.icons);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log_apps(fmt::format("скан: {} приложений за {} мс", apps.size(), elapsed.count()));
  {
    const std::lock_guard hold(core.apps_cache_lock);
    // Stored while scan_lock is still held, so a waiting caller finds the list at its second
    // check.
    core.apps_cache = apps;
  }
  return apps;
}

std::vector<AppEntry> scan_installed_apps(CoreState& core) {
  return scan_installed_apps(core, process_scan_sources());
}

}  // namespace kuvocore::apps
