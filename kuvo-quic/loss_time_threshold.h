#pragma once
// Loss by time (RFC 9002 §6.1.2): a packet still unacknowledged when a later one was
// acknowledged is lost once it has waited 9/8 of the round trip (at least 1 ms), so
// reordering within that margin is not mistaken for loss. Pure functions for recovery.
#include <chrono>

namespace kuvo_quic {

// How long an unacknowledged packet waits before it counts as lost:
// 9/8 × max(latest, smoothed), at least the timer granularity.
std::chrono::nanoseconds loss_delay(std::chrono::nanoseconds latest_rtt,
                                    std::chrono::nanoseconds smoothed_rtt);

// Whether a packet sent at `sent_time`, below the largest acknowledged, is lost at `now`.
bool lost_by_time(std::chrono::nanoseconds sent_time, std::chrono::nanoseconds now,
                  std::chrono::nanoseconds delay);

// When such a packet that is not lost yet will be: the loss timer's deadline for it.
inline std::chrono::nanoseconds loss_deadline(std::chrono::nanoseconds sent_time,
                                              std::chrono::nanoseconds delay) {
  return sent_time + delay;
}

}  // namespace kuvo_quic
