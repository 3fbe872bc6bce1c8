/*
 * Reads the real clocks for SystemClock, and for ManualClock two stored time points that share one
 * mutex.
 */
#include "src/core/clock/client_clock.h"

namespace kuvo_client {

std::chrono::steady_clock::time_point SystemClock::monotonic_now() const {
  return std::chrono::steady_clock::now();
}

std::chrono::system_clock::time_point SystemClock::wall_now() const {
  return std::chrono::system_clock::now();
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

std::chrono::steady_clock::time_point ManualClock::monotonic_now() const {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

std::chrono::system_clock::time_point ManualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

// Both bases move under one lock. The cast cuts off what the wall clock cannot hold: with a 100 ns
// tick, a step of 150 ns adds 150 to the monotonic base and 100 to the wall.
void ManualClock::advance(std::chrono::nanoseconds step) {
  std::lock_guard lock(mutex_);
  monotonic_ += step;
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(step);
}

// Leaves the monotonic base alone, so the date can jump, even backwards, without changing measured
// ages.
void ManualClock::set_wall(std::chrono::system_clock::time_point wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

}  // namespace kuvo_client
