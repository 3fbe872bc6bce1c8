/*
 * Turns executable paths into plan entries by text alone. normalize_path_text gives differently
 * written paths one form, is_app_specific_dir uses it to tell private folders from shared ones,
 * and add_exe_to_matcher relies on that answer before it adds a whole folder.
 */
#include "core/src/connect/path_text.h"

#include <array>
#include <cstdlib>
#include <vector>

#include "core/src/connect/unique_list.h"
#include "core/src/plan/path_names.h"

namespace kuvocore::connect {

namespace {

// Folders that many programs share; their files are no one application's.
constexpr std::array<std::string_view, 10> kSharedProgramDirs = {
    "/usr/bin",        "/bin",       "/usr/sbin",        "/sbin",     "/usr/local/bin",
    "/usr/local/sbin", "/usr/games", "/usr/local/games", "/snap/bin", "/opt/bin",
};

}  // namespace

std::string normalize_path_text(std::string_view path) {
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> kept;
  while (!path.empty()) {
    const std::size_t end = path.find('/');
    const std::string_view piece = path.substr(0, end);
    path = end == std::string_view::npos ? std::string_view() : path.substr(end + 1);
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      // Only a real name can be cancelled. In "../../a" the second ".." finds another ".." before
      // it and is kept.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
        continue;
      }
      // The root is its own parent, so ".." at the top of an absolute path has no effect.
      if (absolute) continue;
    }
    kept.push_back(piece);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  if (out.empty()) out = ".";
  return out;
}

bool is_app_specific_dir(std::string_view dir, std::optional<std::string_view> home) {
  const std::string normal = normalize_path_text(dir);
  if (normal.empty() || normal == "/") return false;
  for (const std::string_view shared : kSharedProgramDirs) {
    // Only the exact folder counts as shared; a subfolder such as /usr/bin/tool.d passes as an
    // application's own.
    if (normal == shared) return false;
  }
  // Both sides are normalised, so a HOME of "/home/u/" still matches the folder "/home/u".
  return !home || normal != normalize_path_text(*home);
}

void add_exe_to_matcher(RoutePlan& plan, std::string_view path, std::optional<std::string_view> home) {
  if (!path.starts_with('/')) return;
  add_unique_ignoring_case(plan.process_paths, path);
  const std::string_view name = plan::file_name_of(path);
  if (!name.empty() && name != ".") add_unique_ignoring_case(plan.process_names, name);
  const std::string_view dir = plan::parent_dir_of(path);
  // The normalised form serves only the check; the folder is stored as it is written in the path.
  if (is_app_specific_dir(dir, home)) add_unique_ignoring_case(plan.app_dirs, dir);
}

std::optional<std::string> home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  return std::string(home);
}

}  // namespace kuvocore::connect
