/*
 * Writes and reads big-endian integers whose first byte also carries the length, and returns an
 * error for short input instead of reading past its end.
 */
#include "kuvo-common/varint.h"

namespace kuvo_common {

std::size_t write_varint(std::uint64_t value, std::span<std::uint8_t> out) {
  const std::size_t n = varint_size(value);
  static constexpr std::uint8_t kPrefix[9] = {0, 0x00, 0x40, 0, 0x80, 0, 0, 0, 0xC0};
  for (std::size_t i = 0; i < n; ++i) {
    // Bytes are filled from the last to the first: 16384 takes four, 00 00 40 00, and the prefix
    // 0x80 then makes it 80 00 40 00.
    out[n - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  out[0] |= kPrefix[n];
  return n;
}

EngineResult<DecodedVarint> decode_varint(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected(EngineError::protocol("varint: не хватает байт"));
  const std::size_t n = std::size_t{1} << (bytes[0] >> 6);
  if (bytes.size() < n) return std::unexpected(EngineError::protocol("varint: не хватает байт"));
  std::uint64_t value = bytes[0] & 0x3F;
  for (std::size_t i = 1; i < n; ++i) value = value << 8 | bytes[i];
  return DecodedVarint{value, n};
}

}  // namespace kuvo_common
