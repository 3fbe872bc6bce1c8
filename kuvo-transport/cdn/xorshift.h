#pragma once
// The cdn channel's 64-bit xorshift step (shifts 13, 7, 17, no multiplier): the
// session's shaping draws, the records' padding filler and the pauses of the HTTP side.
// Never for anything secret.
// Not the naive client's xorshift64* (naive/xorshift.h), and not to be merged with it:
// the cdn record format fixes this one. The node opens every record and finds the
// padding bytes this step wrote (eight little-endian bytes per step), and the sizes of
// the records the edge carries follow its shaping draws.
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
