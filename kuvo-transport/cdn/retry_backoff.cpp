/*
 * Works out how long an upload waits before its next try; the caller keeps the backoff between
 * calls and passes it back in.
 */
#include "kuvo-transport/cdn/retry_backoff.h"

#include <algorithm>

namespace kuvo_transport::cdn {

namespace {
constexpr BackoffClock::duration kBackoffCap = std::chrono::seconds(2);
}

std::optional<BackoffClock::duration> retry_backoff(BackoffClock::time_point now,
                                                    BackoffClock::time_point deadline,
                                                    BackoffClock::duration& backoff, std::uint64_t random) {
  if (now >= deadline) return std::nullopt;
  const BackoffClock::duration delay = backoff + std::chrono::milliseconds(random % 100);
  backoff = std::min(2 * backoff, kBackoffCap);
  // Cutting the delay to the time left makes the last pause end on the deadline itself.
  return std::min(delay, deadline - now);
}

}  // namespace kuvo_transport::cdn
