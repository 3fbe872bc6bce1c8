/*
 * Cuts a path at its last separator and returns views into the caller's text, which must outlive
 * them.
 */
#include "core/src/plan/path_names.h"

namespace kuvocore::plan {

namespace {
constexpr std::string_view kSeparators = "/\\";
}

std::string_view parent_dir_of(std::string_view path) {
  const auto last = path.find_last_of(kSeparators);
  if (last == std::string_view::npos) return ".";
  // For "/app" the cut below would give an empty parent.
  if (last == 0) return path.substr(0, 1);
  return path.substr(0, last);
}

std::string_view file_name_of(std::string_view path) {
  const auto last = path.find_last_of(kSeparators);
  if (last == std::string_view::npos) return path;
  return path.substr(last + 1);
}

}  // namespace kuvocore::plan
