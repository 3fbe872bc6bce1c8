/*
 * Shared readings of query parameters: letter-case tests, a flag test and trimmed values. The two
 * later readers build on each other, so a Base64 value has lost its outer blanks before the inner
 * ones turn into '+'.
 */
#include "core/src/links/link_params.h"

#include <algorithm>

#include "core/src/links/share_link.h"
#include "kuvo-common/unicode.h"

namespace kuvocore {

// Bytes outside A-Z compare unchanged, so non-ASCII letters must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

bool param_flag(std::string_view value) { return value == "1" || equals_ignoring_ascii_case(value, "true"); }

std::string trimmed_param(const ParsedUrl& url, std::string_view key) {
  return std::string(kuvo_common::trim_unicode_space(query_param(url, key)));
}

std::string base64_param(const ParsedUrl& url, std::string_view key) {
  auto value = trimmed_param(url, key);
  std::ranges::replace(value, ' ', '+');
  return value;
}

}  // namespace kuvocore
