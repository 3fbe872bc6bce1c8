#pragma once
// The plan's lists keep their first-added order and never hold two equal entries.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace kuvocore::connect {

inline bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Appends `text` unless an entry equal to it ignoring ASCII letter case is there.
inline void add_unique_ignoring_case(std::vector<std::string>& list, std::string_view text) {
  const bool present = std::ranges::any_of(
      list, [text](const std::string& entry) { return equal_ignoring_ascii_case(entry, text); });
  if (!present) list.emplace_back(text);
}

inline void add_unique_exact(std::vector<std::string>& list, std::string_view text) {
  if (std::ranges::find(list, text) == list.end()) list.emplace_back(text);
}

}  // namespace kuvocore::connect
