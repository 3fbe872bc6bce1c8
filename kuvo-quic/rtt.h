#pragma once
// The round-trip estimate of RFC 9002 §5: latest, minimum, smoothed and variation, and
// the probe timeout built on them.
#include <algorithm>
#include <chrono>

#include "kuvo-quic/quic_time.h"

namespace kuvo_quic {

// RFC 9002 §6.2.2: before any sample the smoothed RTT is 333 ms.
inline constexpr QuicDuration kInitialRtt = std::chrono::milliseconds(333);
// RFC 9002 §6.1.2: the timer granularity.
inline constexpr QuicDuration kGranularity = std::chrono::milliseconds(1);

class RttEstimator {
 public:
  // One sample: `latest` from send to acknowledgement, `ack_delay` as the peer reported
  // it (already limited to max_ack_delay once the handshake is confirmed).
  void update(QuicDuration latest, QuicDuration ack_delay) {
    latest_ = latest;
    if (!has_sample_) {
      has_sample_ = true;
      min_ = latest;
      smoothed_ = latest;
      variation_ = latest / 2;
      return;
    }
    min_ = std::min(min_, latest);
    QuicDuration adjusted = latest;
    if (latest >= min_ + ack_delay) adjusted = latest - ack_delay;
    const QuicDuration difference = smoothed_ > adjusted ? smoothed_ - adjusted : adjusted - smoothed_;
    variation_ = (3 * variation_ + difference) / 4;
    smoothed_ = (7 * smoothed_ + adjusted) / 8;
  }

  // The probe timeout without back-off; `max_ack_delay` counts only in 1-RTT.
  QuicDuration pto(QuicDuration max_ack_delay) const {
    return smoothed_ + std::max(4 * variation_, kGranularity) + max_ack_delay;
  }

  bool has_sample() const { return has_sample_; }
  QuicDuration latest() const { return latest_; }
  QuicDuration min() const { return min_; }
  QuicDuration smoothed() const { return smoothed_; }
  QuicDuration variation() const { return variation_; }

 private:
  bool has_sample_ = false;
  QuicDuration latest_{0};
  QuicDuration min_{0};
  QuicDuration smoothed_ = kInitialRtt;
  QuicDuration variation_ = kInitialRtt / 2;
};

}  // namespace kuvo_quic
