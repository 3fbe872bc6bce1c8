#pragma once
// The naive client's generator, xorshift64*: one step of xorshift64 (shifts 12, 25, 27)
// on the state, the output multiplied by a fixed odd constant. Padding lengths, padding
// scales and set-up pauses all draw from it; nothing secret does.
// Not the cdn channel's generator (cdn/xorshift.h), and not to be merged with it: the
// node sees what this one draws, in each CONNECT request's "padding" header (its
// length and characters) and in the lengths of the padded frames, so the steps and the
// multiplier are part of the naive wire format.
#include <atomic>
#include <cstdint>

namespace kuvo_transport::naive {

inline constexpr std::uint64_t kXorshiftMultiplier = 0x2545F4914F6CDD1D;

constexpr std::uint64_t xorshift64_step(std::uint64_t x) {
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  return x;
}

// One draw from a state owned by one user.
constexpr std::uint64_t xorshift64star_draw(std::uint64_t& state) {
  state = xorshift64_step(state);
  return state * kXorshiftMultiplier;
}

// One draw from a state shared by a whole client: relaxed load and store, no lock (two
// racing draws may return the same value, which harms nothing that draws from it).
inline std::uint64_t xorshift64star_draw(std::atomic<std::uint64_t>& state) {
  std::uint64_t x = xorshift64_step(state.load(std::memory_order_relaxed));
  state.store(x, std::memory_order_relaxed);
  return x * kXorshiftMultiplier;
}

}  // namespace kuvo_transport::naive
