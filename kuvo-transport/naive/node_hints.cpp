/*
 * Checks and parses header values from the node, turning a malformed rotation window into 0
 * instead of an error.
 */
#include "kuvo-transport/naive/node_hints.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace kuvo_transport::naive {

namespace {

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  s = trim(s);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. After 1844674407370955161 a digit 5 still fits in 64
    // bits, but a 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace

bool is_visible_ascii(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b <= 126);
  });
}

std::uint64_t parse_rotate(std::string_view value) {
  if (!is_visible_ascii(value)) return 0;
  const std::size_t dash = value.find('-');
  if (dash == std::string_view::npos) return 0;
  const auto a = parse_u64(value.substr(0, dash));
  const auto b = parse_u64(value.substr(dash + 1));
  if (!a || !b) return 0;
  constexpr std::uint64_t kMax = 4294967295;
  // Raising `lo` first lets it act as the floor for `hi`: "30-20" becomes 60 and 60. Since `lo` is
  // at least 60, a valid window never packs to 0, and the cap keeps `hi` within the low 32 bits.
  const std::uint64_t lo = std::min(std::max<std::uint64_t>(*a, 60), kMax);
  const std::uint64_t hi = std::min(std::max(*b, lo), kMax);
  return lo << 32 | hi;
}

}  // namespace kuvo_transport::naive
