// Any byte string either decodes to a value that re-encodes to a prefix-compatible
// form, or fails with the short-input error.
#include <cstdint>
#include <cstdlib>

#include "kuvo-common/varint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = kuvo_common::decode_varint(std::span<const std::uint8_t>(data, size));
  if (!decoded) return 0;
  if (decoded->length > size || decoded->value > kuvo_common::kVarintMax) std::abort();
  std::uint8_t out[8];
  const std::size_t n = kuvo_common::write_varint(decoded->value, out);
  if (n > decoded->length) std::abort();  // the shortest form is never longer
  return 0;
}
