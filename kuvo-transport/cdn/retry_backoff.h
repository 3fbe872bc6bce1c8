#pragma once
// The pause before an upload is tried again: doubling from 100 ms up to 2 s, each with
// up to 99 ms of jitter, never past the upload's deadline.
#include <chrono>
#include <cstdint>
#include <optional>

namespace kuvo_transport::cdn {

using BackoffClock = std::chrono::steady_clock;

// The next delay (and `backoff` doubled), or nothing once `now` has reached `deadline`.
// `random` is a draw of the thread's random source.
std::optional<BackoffClock::duration> retry_backoff(BackoffClock::time_point now,
                                                    BackoffClock::time_point deadline,
                                                    BackoffClock::duration& backoff, std::uint64_t random);

}  // namespace kuvo_transport::cdn
