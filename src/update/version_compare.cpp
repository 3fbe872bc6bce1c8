#include "src/update/version_compare.h"

#include <limits>

namespace kuvo_update {
namespace {
// Parts compared; a fifth is never looked at.
constexpr unsigned kComparedParts = 4;

bool is_separator(char c) { return c == '.' || c == '-' || c == '_'; }
}  // namespace

std::uint64_t version_part(std::string_view text, unsigned n) {
  std::size_t start = 0;
  for (unsigned i = 0; i < n; ++i) {
    while (start < text.size() && !is_separator(text[start])) ++start;
    if (start == text.size()) return 0;
    ++start;
  }
  std::uint64_t value = 0;
  for (std::size_t i = start; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

bool is_newer_version(std::string_view text, std::string_view own) {
  for (unsigned n = 0; n < kComparedParts; ++n) {
    const auto theirs = version_part(text, n);
    const auto ours = version_part(own, n);
    if (theirs != ours) return theirs > ours;
  }
  return false;
}

}  // namespace kuvo_update
