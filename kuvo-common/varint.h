#pragma once
// The variable-length integer of QUIC (RFC 9000 §16): the top two bits of the first
// byte give the length (1, 2, 4 or 8 bytes), the rest is the value, big-endian.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kuvo-common/engine_error.h"

namespace kuvo_common {

inline constexpr std::uint64_t kVarintMax = (std::uint64_t{1} << 62) - 1;

// Bytes the shortest encoding of `value` takes. Values must be at most kVarintMax.
constexpr std::size_t varint_size(std::uint64_t value) {
  return value <= 63 ? 1 : value <= 16383 ? 2 : value <= 1073741823 ? 4 : 8;
}

// Writes the shortest encoding into `out` (at least varint_size(value) bytes); returns
// the bytes written.
std::size_t write_varint(std::uint64_t value, std::span<std::uint8_t> out);

// Appends the encoding to any growable byte buffer with insert(end, first, last).
template <class Buffer>
void put_varint(Buffer& buffer, std::uint64_t value) {
  std::uint8_t bytes[8];
  const std::size_t n = write_varint(value, bytes);
  buffer.insert(buffer.end(), bytes, bytes + n);
}

inline void encode_varint(std::vector<std::uint8_t>& out, std::uint64_t value) { put_varint(out, value); }

struct DecodedVarint {
  std::uint64_t value;
  std::size_t length;
};

// The value at the start of `bytes` and the bytes it used; Protocol
// "varint: не хватает байт" when the input is shorter than the announced length.
// Longer-than-needed forms are accepted.
EngineResult<DecodedVarint> decode_varint(std::span<const std::uint8_t> bytes);

}  // namespace kuvo_common
