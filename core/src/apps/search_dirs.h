#pragma once
// The folders the application scans search: data folders, icon folders and PATH. Each is
// computed from the environment given, and once per process by the wrappers that read
// the process's environment.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kuvocore::apps {

// Where programs keep icons outside any theme.
inline constexpr std::string_view kPixmapsDir = "/usr/share/pixmaps";

// The values of the variables that the scans read; nothing when unset.
struct AppsEnvironment {
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> xdg_data_dirs;
  std::optional<std::string> home;
  std::optional<std::string> path;
};

AppsEnvironment process_environment();

// XDG_DATA_DIRS split at ':', empty pieces dropped; "/usr/local/share:/usr/share" when
// it is unset, empty or not valid UTF-8.
std::vector<std::filesystem::path> xdg_data_dirs_of(const AppsEnvironment& env);
// PATH split at ':', empty pieces dropped.
std::vector<std::filesystem::path> path_dirs_of(const AppsEnvironment& env);
// HOME's .local/share/icons and .icons, each data folder's icons, then /usr/share/pixmaps.
std::vector<std::filesystem::path> icon_dirs_of(const AppsEnvironment& env);
// The user's applications folder, then each data folder's.
std::vector<std::filesystem::path> application_dirs_of(const AppsEnvironment& env);

// The process-wide lists, computed at first use.
const std::vector<std::filesystem::path>& xdg_data_dirs();
const std::vector<std::filesystem::path>& path_dirs();
const std::vector<std::filesystem::path>& icon_dirs();

// The first folder joined with `name` that exists (links followed) and is not a folder;
// execute bits are not looked at.
std::optional<std::filesystem::path> find_in_path(const std::string& name,
                                                  const std::vector<std::filesystem::path>& dirs);

// An absolute command that exists and is not a folder, or a name find_in_path finds.
bool program_exists(const std::string& command, const std::vector<std::filesystem::path>& dirs);

}  // namespace kuvocore::apps
