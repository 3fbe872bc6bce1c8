#pragma once
// The matchers of ruled applications: executable names in their written and lower-case
// forms, and path patterns for application folders and for names anywhere in a path.
#include <string>
#include <string_view>
#include <vector>

namespace kuvocore::generator {

// A backslash before each of \ . + * ? ( ) | [ ] { } ^ $; everything else (the solidus,
// hyphens, non-ASCII text) is copied unchanged.
std::string escape_regex(std::string_view text);

// Each name, then its full Unicode lower-case form; empty texts and repeats are left
// out, so the first occurrence keeps its place.
std::vector<std::string> process_name_list(const std::vector<std::string>& names);

// Case-insensitive patterns: each folder as a prefix (trailing separators folded into
// one "/"), then, when there are names, each name as the last part of a path.
std::vector<std::string> process_path_patterns(const std::vector<std::string>& app_dirs,
                                               const std::vector<std::string>& names);

}  // namespace kuvocore::generator
