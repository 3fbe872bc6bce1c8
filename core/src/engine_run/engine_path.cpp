/*
 * Builds the engine's path from the link to the running executable, without testing that the
 * engine file is there, and searches a colon-separated directory list for other tools.
 */
#include "core/src/engine_run/engine_path.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace kuvocore {

std::optional<std::string> engine_path() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !self.has_parent_path()) return std::nullopt;
  return (self.parent_path() / kEngineName).string();
}

std::optional<std::string> find_on_path(std::string_view name, std::string_view path_list) {
  while (!path_list.empty()) {
    const auto colon = path_list.find(':');
    const std::string_view dir = path_list.substr(0, colon);
    // An entry without a colon after it is the last one and leaves the rest empty, which ends the
    // loop; "/a::/b" gives "/a", an empty entry that is skipped, then "/b".
    path_list = colon == std::string_view::npos ? std::string_view() : path_list.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + std::string(name);
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return candidate;
  }
  return std::nullopt;
}

}  // namespace kuvocore
