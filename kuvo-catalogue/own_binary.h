#pragma once
// Recognition of the system's own three programs, so that they are never routed or
// offered as applications.
#include <string_view>

namespace kuvo_catalogue {

// True when `path` names kuvo-connect, kuvocore or kuvoengine (".exe" allowed) in
// the directory of the running program, comparing without letter case and with '\'
// taken as '/'. False when the running program's directory cannot be found.
bool is_own_binary(std::string_view path);

// The same test against a given directory instead of the running program's.
bool is_own_binary_in(std::string_view own_dir, std::string_view path);

}  // namespace kuvo_catalogue
