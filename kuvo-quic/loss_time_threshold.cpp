/*
 * Computes the waiting time after which a packet counts as lost, and tests a packet against it.
 */
#include "kuvo-quic/loss_time_threshold.h"

#include <algorithm>

#include "kuvo-quic/rtt.h"

namespace kuvo_quic {
namespace {

// RFC 9002 §6.1.2: kTimeThreshold 9/8; the granularity is the RTT estimator's.
constexpr std::int64_t kTimeThresholdNumerator = 9;
constexpr std::int64_t kTimeThresholdDenominator = 8;

}  // namespace

std::chrono::nanoseconds loss_delay(std::chrono::nanoseconds latest_rtt,
                                    std::chrono::nanoseconds smoothed_rtt) {
  const std::chrono::nanoseconds rtt = std::max(latest_rtt, smoothed_rtt);
  // Multiplying first keeps the fraction, as 9/8 alone would truncate to 1: 100 ms gives 112.5 ms.
  return std::max(rtt * kTimeThresholdNumerator / kTimeThresholdDenominator, kGranularity);
}

bool lost_by_time(std::chrono::nanoseconds sent_time, std::chrono::nanoseconds now,
                  std::chrono::nanoseconds delay) {
  // Inclusive, so a timer firing exactly at loss_deadline finds its packet lost.
  return sent_time <= now - delay;
}

}  // namespace kuvo_quic
