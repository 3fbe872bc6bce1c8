#pragma once
// Executable paths as routing entries: a path's text normalised without touching the
// disk, whether a folder belongs to one application, and how one executable fills the
// plan's process lists.
#include <optional>
#include <string>
#include <string_view>

#include "core/src/plan/route_plan.h"

namespace kuvocore::connect {

// "." and empty components dropped, ".." applied to the text: "/.." → "/",
// "a/../.." → "..", "/usr//bin/./" → "/usr/bin"; a relative path with nothing left
// is ".".
std::string normalize_path_text(std::string_view path);

// False for the root, the shared program folders and the home folder (`home`, the
// value of HOME when set): routing those would route every program in them.
bool is_app_specific_dir(std::string_view dir, std::optional<std::string_view> home);

// For an absolute path: the path, its file name and, when it is an application's own,
// its folder, each unless the list holds it already (ASCII letter case ignored).
// Other paths add nothing.
void add_exe_to_matcher(RoutePlan& plan, std::string_view path, std::optional<std::string_view> home);

// HOME, when it is set.
std::optional<std::string> home_dir();

}  // namespace kuvocore::connect
