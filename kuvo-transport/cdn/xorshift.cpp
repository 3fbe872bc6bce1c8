/*
 * Draws generator seeds and expands a per-thread state into filler that continues from call to
 * call.
 */
#include "kuvo-transport/cdn/xorshift.h"

#include <openssl/rand.h>

#include <algorithm>

namespace kuvo_transport::cdn {

std::uint64_t random_odd_seed() {
  std::uint64_t seed = 0;
  RAND_bytes(reinterpret_cast<std::uint8_t*>(&seed), sizeof seed);
  // Zero would be a fixed point of the xorshift step, yielding only zeros.
  return seed | 1;
}

void fill_padding(std::span<std::uint8_t> out) {
  thread_local std::uint64_t state = random_odd_seed();
  while (!out.empty()) {
    std::uint64_t word = xorshift_next(state);
    const std::size_t n = std::min<std::size_t>(8, out.size());
    for (std::size_t i = 0; i < n; ++i, word >>= 8) out[i] = static_cast<std::uint8_t>(word);
    out = out.subspan(n);
  }
}

}  // namespace kuvo_transport::cdn
