#pragma once
// The cdn channel's 64-bit xorshift step (13, 7, 17): the session's shaping draws and
// the padding filler. Never for anything secret.
#include <cstdint>
#include <span>

namespace kuvo_transport::cdn {

inline std::uint64_t xorshift_next(std::uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// Padding filler: bytes from this thread's generator, seeded once from the system,
// eight little-endian bytes per step.
void fill_padding(std::span<std::uint8_t> out);

// A seed from the system's random source with its lowest bit set.
std::uint64_t random_odd_seed();

}  // namespace kuvo_transport::cdn
