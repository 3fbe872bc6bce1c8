#pragma once
// Where the engine and the system's tools are found.
#include <optional>
#include <string>
#include <string_view>

namespace kuvocore {

inline constexpr std::string_view kEngineName = "kuvoengine";

// `kuvoengine` in the directory of the running service; never looked up on PATH, so a
// program of the user's can never take the engine's place (and its network rights).
std::optional<std::string> engine_path();

// The first regular file `name` in the directories of `path_list` (a PATH value).
std::optional<std::string> find_on_path(std::string_view name, std::string_view path_list);

}  // namespace kuvocore
