#include "kuvo-transport/hysteria2/padding.h"

#include <openssl/rand.h>

#include <cstdint>

namespace kuvo_transport::hysteria2 {

std::size_t random_below(std::size_t low, std::size_t high) {
  const std::uint64_t span = high - low;
  // Rejection keeps the draw uniform: values past the last whole multiple are drawn again.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % span;
  std::uint64_t draw = 0;
  do {
    RAND_bytes(reinterpret_cast<std::uint8_t*>(&draw), sizeof draw);
  } while (draw >= limit);
  return low + static_cast<std::size_t>(draw % span);
}

std::string random_padding(std::size_t low, std::size_t high) {
  std::string text(random_below(low, high), '\0');
  std::uint8_t bytes[256];
  std::size_t used = sizeof bytes;
  for (char& c : text) {
    // 248 = 4 × 62: bytes from 248 up would favour the first letters.
    std::uint8_t b = 0;
    do {
      if (used == sizeof bytes) {
        RAND_bytes(bytes, sizeof bytes);
        used = 0;
      }
      b = bytes[used++];
    } while (b >= 248);
    c = kPaddingAlphabet[b % kPaddingAlphabet.size()];
  }
  return text;
}

}  // namespace kuvo_transport::hysteria2
