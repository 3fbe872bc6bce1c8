#pragma once
// The stack's notion of time: a monotonic instant with microsecond resolution that
// the caller supplies on every call, so the core never reads a clock itself and the
// tests drive it with a manual one.
#include <chrono>

namespace kuvo_tun::tcpip {

using Duration = std::chrono::microseconds;
using Instant = std::chrono::time_point<std::chrono::steady_clock, Duration>;

constexpr Instant instant_from_micros(long long micros) { return Instant{Duration{micros}}; }

}  // namespace kuvo_tun::tcpip
