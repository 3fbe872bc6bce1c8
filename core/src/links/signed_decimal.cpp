#include "core/src/links/signed_decimal.h"

#include <limits>

#include "kuvo-common/decimal.h"

namespace kuvocore {

std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The unsigned reader would take a second sign.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto magnitude = kuvo_common::parse_decimal<std::uint64_t>(text, negative ? kMax + 1 : kMax);
  if (!magnitude) return std::nullopt;
  // Two's complement negation of the magnitude; also right for the lowest value.
  return negative ? static_cast<std::int64_t>(~*magnitude + 1) : static_cast<std::int64_t>(*magnitude);
}

}  // namespace kuvocore
