#pragma once
// Surrounding white space off a text, as the account server's replies and the client's
// small files are read.
#include <string_view>

namespace kuvo_client {

inline constexpr std::string_view kWhiteSpace = " \t\r\n\f\v";

inline std::string_view trim_white_space(std::string_view text) {
  const auto start = text.find_first_not_of(kWhiteSpace);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(kWhiteSpace) - start + 1);
}

}  // namespace kuvo_client
