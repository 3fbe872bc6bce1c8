#pragma once
// The attribute walk over a route or rule body: attributes follow the 12-byte family
// header, each a 16-bit length and type, padded to 4 bytes.
#include <cstdint>
#include <optional>
#include <span>

namespace kuvocore {

inline constexpr std::size_t kFamilyHeaderSize = 12;

// The 32-bit value of the last attribute of `type` that holds one (length 8 or more);
// the walk stops at the first attribute whose length does not fit.
std::optional<std::uint32_t> attribute_u32(std::span<const std::uint8_t> attributes, std::uint16_t type);

}  // namespace kuvocore
