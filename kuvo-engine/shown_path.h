#pragma once
// How a configuration path may appear in a message: unchanged when it is short and
// harmless, else a placeholder with its character count, so that a path never
// smuggles control characters or JSON-looking text into the service's logs.
#include <string>
#include <string_view>

namespace kuvoengine {

inline constexpr std::size_t kMaxShownPathChars = 300;

std::string shown_path(std::string_view path);

}  // namespace kuvoengine
