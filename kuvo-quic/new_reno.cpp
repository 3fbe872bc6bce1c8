#include "kuvo-quic/new_reno.h"

#include <algorithm>

namespace kuvo_quic {
namespace {

// RFC 9002 §7.2.
constexpr std::uint64_t kInitialWindowPackets = 10;
constexpr std::uint64_t kInitialWindowCap = 14720;
constexpr std::uint64_t kMinimumWindowPackets = 2;

}  // namespace

std::uint64_t new_reno_initial_window(std::uint64_t max_datagram_size) {
  return std::min(kInitialWindowPackets * max_datagram_size,
                  std::max(kMinimumWindowPackets * max_datagram_size, kInitialWindowCap));
}

std::uint64_t new_reno_minimum_window(std::uint64_t max_datagram_size) {
  return kMinimumWindowPackets * max_datagram_size;
}

NewRenoController::NewRenoController(std::uint16_t max_datagram_size)
    : max_datagram_size_(max_datagram_size), window_(new_reno_initial_window(max_datagram_size)) {}

// A packet sent at the very instant recovery began was sent before the reduction took
// effect, so its fate belongs to the old period: hence `<=` here, and a new period only
// for a packet sent strictly after the start.
bool NewRenoController::in_recovery(std::chrono::nanoseconds sent_time) const {
  return recovery_start_ && sent_time <= *recovery_start_;
}

void NewRenoController::on_packet_acked(std::chrono::nanoseconds, std::chrono::nanoseconds sent_time,
                                        std::uint64_t bytes, bool app_limited, const RttEstimate&) {
  if (in_recovery(sent_time)) return;
  // RFC 9002 §7.8: a window the sender did not fill proves nothing about the path.
  if (app_limited) return;
  if (!slow_start_threshold_ || window_ < *slow_start_threshold_) {
    window_ += bytes;
  } else {
    window_ += max_datagram_size_ * bytes / window_;
  }
}

void NewRenoController::on_congestion_event(std::chrono::nanoseconds now, std::chrono::nanoseconds sent_time,
                                            bool persistent_congestion, std::uint64_t lost_bytes) {
  if (lost_bytes == 0 && !persistent_congestion) return;
  if (!in_recovery(sent_time)) {
    recovery_start_ = now;
    slow_start_threshold_ = window_ / 2;  // RFC 9002 §7.3.2: kLossReductionFactor 0.5
    window_ = std::max(*slow_start_threshold_, new_reno_minimum_window(max_datagram_size_));
  }
  if (persistent_congestion) {
    // RFC 9002 §7.6.2: back to the minimum, and the next loss starts a period afresh.
    window_ = new_reno_minimum_window(max_datagram_size_);
    recovery_start_.reset();
  }
}

void NewRenoController::on_max_datagram_size(std::uint16_t size) {
  max_datagram_size_ = size;
  window_ = std::max(window_, new_reno_minimum_window(max_datagram_size_));
}

CongestionMetrics NewRenoController::metrics() const {
  return {.congestion_window = window_,
          .slow_start_threshold = slow_start_threshold_,
          .pacing_rate = std::nullopt};
}

std::unique_ptr<CongestionController> NewRenoController::clone() const {
  return std::make_unique<NewRenoController>(*this);
}

}  // namespace kuvo_quic
