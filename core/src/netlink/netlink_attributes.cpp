/*
 * Walks a packed run of length-and-type attributes by offset and overwrites its result on each
 * match, so a later one replaces an earlier one.
 */
#include "core/src/netlink/netlink_attributes.h"

#include <algorithm>
#include <cstring>

namespace kuvocore {

std::optional<std::uint32_t> attribute_u32(std::span<const std::uint8_t> attributes, std::uint16_t type) {
  std::optional<std::uint32_t> found;
  std::size_t at = 0;
  while (attributes.size() - at >= 4) {
    std::uint16_t length = 0;
    std::uint16_t kind = 0;
    std::memcpy(&length, attributes.data() + at, 2);
    std::memcpy(&kind, attributes.data() + at + 2, 2);
    if (length < 4 || length > attributes.size() - at) break;
    if (length >= 8 && kind == type) {
      std::uint32_t value = 0;
      std::memcpy(&value, attributes.data() + at + 4, 4);
      found = value;
    }
    // Length 5 moves on 8 bytes; the cap keeps the unsigned subtraction in the loop test from
    // wrapping when the last attribute is unpadded.
    at += std::min<std::size_t>((length + 3u) & ~3u, attributes.size() - at);
  }
  return found;
}

}  // namespace kuvocore
