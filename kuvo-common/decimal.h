#pragma once
// Unsigned decimal numbers in text that the kernel or our own files wrote: digits with
// an optional leading "+", nothing else, and never a value above `max`.
#include <concepts>
#include <limits>
#include <optional>
#include <string_view>

namespace kuvo_common {

template <std::unsigned_integral T>
std::optional<T> parse_decimal(std::string_view text, T max = std::numeric_limits<T>::max()) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    // Checked before multiplying, so a long number can never wrap into range.
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

}  // namespace kuvo_common
