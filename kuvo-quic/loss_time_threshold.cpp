#include "kuvo-quic/loss_time_threshold.h"

#include <algorithm>

namespace kuvo_quic {
namespace {

// RFC 9002 §6.1.2: kTimeThreshold 9/8 and kGranularity 1 ms.
constexpr std::int64_t kTimeThresholdNumerator = 9;
constexpr std::int64_t kTimeThresholdDenominator = 8;
constexpr std::chrono::nanoseconds kLossGranularity = std::chrono::milliseconds(1);

}  // namespace

std::chrono::nanoseconds loss_delay(std::chrono::nanoseconds latest_rtt,
                                    std::chrono::nanoseconds smoothed_rtt) {
  const std::chrono::nanoseconds rtt = std::max(latest_rtt, smoothed_rtt);
  return std::max(rtt * kTimeThresholdNumerator / kTimeThresholdDenominator, kLossGranularity);
}

bool lost_by_time(std::chrono::nanoseconds sent_time, std::chrono::nanoseconds now,
                  std::chrono::nanoseconds delay) {
  return sent_time <= now - delay;
}

}  // namespace kuvo_quic
