#pragma once
// Splitting executable paths into folder and file name. Both '/' and '\' separate
// (paths from other platforms' habits reach the service through user settings), the
// search runs from the end, and the results are slices of the input.
#include <string_view>

namespace kuvocore::plan {

// The text before the last separator; the separator alone when it is the first
// character; "." when there is none.
std::string_view parent_dir_of(std::string_view path);

// The text after the last separator (empty when the path ends with one); the whole
// text when there is none.
std::string_view file_name_of(std::string_view path);

}  // namespace kuvocore::plan
