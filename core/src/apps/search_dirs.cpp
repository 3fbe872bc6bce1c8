/*
 * Builds the search lists in two layers. The functions ending in _of are computed purely from an
 * AppsEnvironment, which lets tests pass any values, and the wrappers without arguments run them
 * once on the real environment and keep the result. The lookups at the end take a finished list
 * and ask the file system afresh on each call. List order is priority, since the first match wins.
 */
#include "core/src/apps/search_dirs.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ranges>

#include "kuvo-common/unicode.h"

namespace kuvocore::apps {
namespace {

constexpr std::string_view kDefaultDataDirs = "/usr/local/share:/usr/share";

// Copies the value, because getenv's pointer may stop being valid once the environment changes.
// Unset and set-but-empty stay distinct, which the callers rely on.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// Dropping empty pieces matters: ":/a::/b:" gives /a and /b, whereas an empty path joined with a
// name would search the current folder.
std::vector<std::filesystem::path> split_list(std::string_view list) {
  std::vector<std::filesystem::path> dirs;
  for (const auto piece : std::views::split(list, ':')) {
    if (!piece.empty()) dirs.emplace_back(std::string_view(piece.begin(), piece.end()));
  }
  return dirs;
}

// stat follows links, so a link to a file passes and a dangling link fails like a missing file.
bool exists_not_dir(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}

}  // namespace

AppsEnvironment process_environment() {
  return {.xdg_data_home = variable("XDG_DATA_HOME"),
          .xdg_data_dirs = variable("XDG_DATA_DIRS"),
          .home = variable("HOME"),
          .path = variable("PATH")};
}

std::vector<std::filesystem::path> xdg_data_dirs_of(const AppsEnvironment& env) {
  const bool usable =
      env.xdg_data_dirs && !env.xdg_data_dirs->empty() && kuvo_common::is_valid_utf8(*env.xdg_data_dirs);
  return split_list(usable ? std::string_view(*env.xdg_data_dirs) : kDefaultDataDirs);
}

std::vector<std::filesystem::path> path_dirs_of(const AppsEnvironment& env) {
  return env.path ? split_list(*env.path) : std::vector<std::filesystem::path>{};
}

std::vector<std::filesystem::path> icon_dirs_of(const AppsEnvironment& env) {
  std::vector<std::filesystem::path> dirs;
  if (env.home) {
    dirs.push_back(std::filesystem::path(*env.home) / ".local" / "share" / "icons");
    dirs.push_back(std::filesystem::path(*env.home) / ".icons");
  }
  for (const auto& dir : xdg_data_dirs_of(env)) dirs.push_back(dir / "icons");
  dirs.emplace_back(kPixmapsDir);
  return dirs;
}

std::vector<std::filesystem::path> application_dirs_of(const AppsEnvironment& env) {
  std::vector<std::filesystem::path> dirs;
  // XDG_DATA_HOME replaces the folder under HOME instead of adding to it. An empty value counts as
  // unset; with neither variable, only the data folders remain.
  if (env.xdg_data_home && !env.xdg_data_home->empty()) {
    dirs.push_back(std::filesystem::path(*env.xdg_data_home) / "applications");
  } else if (env.home) {
    dirs.push_back(std::filesystem::path(*env.home) / ".local" / "share" / "applications");
  }
  for (const auto& dir : xdg_data_dirs_of(env)) dirs.push_back(dir / "applications");
  return dirs;
}

const std::vector<std::filesystem::path>& xdg_data_dirs() {
  // Initialised once, even with several threads calling; later changes to the environment have no
  // effect on this list.
  static const auto dirs = xdg_data_dirs_of(process_environment());
  return dirs;
}

const std::vector<std::filesystem::path>& path_dirs() {
  static const auto dirs = path_dirs_of(process_environment());
  return dirs;
}

const std::vector<std::filesystem::path>& icon_dirs() {
  static const auto dirs = icon_dirs_of(process_environment());
  return dirs;
}

std::optional<std::filesystem::path> find_in_path(const std::string& name,
                                                  const std::vector<std::filesystem::path>& dirs) {
  for (const auto& dir : dirs) {
    // An empty name yields the folder itself, which exists_not_dir refuses.
    auto candidate = dir / name;
    if (exists_not_dir(candidate)) return candidate;
  }
  return std::nullopt;
}

bool program_exists(const std::string& command, const std::vector<std::filesystem::path>& dirs) {
  // An absolute command is checked as it stands and the folders are ignored.
  if (command.starts_with('/')) return exists_not_dir(command);
  return find_in_path(command, dirs).has_value();
}

}  // namespace kuvocore::apps
