#pragma once
// Numbers in share links (ports, rates): an optional sign, then ASCII digits, within a
// signed 64-bit value. Anything else, white space included, is not a number.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kuvocore {

std::optional<std::int64_t> parse_signed_decimal(std::string_view text);

}  // namespace kuvocore
