/*
 * Folds each round-trip sample into a smoothed mean and deviation, then recomputes the timeout
 * from both.
 */
#include "kuvo-tun/tcpip/rtt_estimator.h"

#include <algorithm>

namespace kuvo_tun::tcpip {

void RttEstimator::sample(Duration rtt) {
  if (rtt < Duration{0}) rtt = Duration{0};
  if (!srtt_) {
    srtt_ = rtt;
    rttvar_ = rtt / 2;
  } else {
    // α = 1/8, β = 1/4 (RFC 6298 §2.3).
    const Duration err = *srtt_ > rtt ? *srtt_ - rtt : rtt - *srtt_;
    // Uses the error against the old mean, so srtt_ must be updated afterwards.
    rttvar_ = (rttvar_ * 3 + err) / 4;
    srtt_ = (*srtt_ * 7 + rtt) / 8;
  }
  // A first sample of 100 ms gives a deviation of 50 ms and a timeout of 300 ms.
  rto_ = std::clamp(*srtt_ + std::max(kClockGranularity, rttvar_ * 4), kMinRto, kMaxRto);
}

}  // namespace kuvo_tun::tcpip
