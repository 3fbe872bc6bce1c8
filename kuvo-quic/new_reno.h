#pragma once
// The default congestion controller: NewReno as RFC 9002 §7 and its Appendix B give it,
// without ECN. One reduction per recovery period; no growth while the sender had less
// than a window to send; the minimum window after persistent congestion.
#include <optional>

#include "kuvo-quic/congestion_controller.h"

namespace kuvo_quic {

// RFC 9002 §7.2: ten datagrams, but at most max(2 datagrams, 14720 bytes).
std::uint64_t new_reno_initial_window(std::uint64_t max_datagram_size);
// RFC 9002 §7.2: two datagrams.
std::uint64_t new_reno_minimum_window(std::uint64_t max_datagram_size);

class NewRenoController final : public CongestionController {
 public:
  explicit NewRenoController(std::uint16_t max_datagram_size);

  void on_packet_sent(std::chrono::nanoseconds, std::uint64_t, std::uint64_t) override {}
  void on_packet_acked(std::chrono::nanoseconds now, std::chrono::nanoseconds sent_time, std::uint64_t bytes,
                       bool app_limited, const RttEstimate& rtt) override;
  void on_acks_end(std::chrono::nanoseconds, std::uint64_t, bool, std::uint64_t) override {}
  void on_congestion_event(std::chrono::nanoseconds now, std::chrono::nanoseconds sent_time,
                           bool persistent_congestion, std::uint64_t lost_bytes) override;
  void on_max_datagram_size(std::uint16_t size) override;
  std::uint64_t window() const override { return window_; }
  CongestionMetrics metrics() const override;
  std::unique_ptr<CongestionController> clone() const override;
  std::uint64_t initial_window() const override { return new_reno_initial_window(max_datagram_size_); }
  std::any as_any() override { return this; }

  // Whether a packet sent at `sent_time` belongs to the current recovery period.
  bool in_recovery(std::chrono::nanoseconds sent_time) const;

 private:
  std::uint64_t max_datagram_size_;
  std::uint64_t window_;
  std::optional<std::uint64_t> slow_start_threshold_;  // empty: infinite, still in slow start
  std::optional<std::chrono::nanoseconds> recovery_start_;
};

class NewRenoFactory final : public CongestionControllerFactory {
 public:
  // RFC 9002 §7.7: a pacing gain above 1 keeps the pacer from holding back a window's
  // worth of acknowledgements.
  static constexpr double kPacingGain = 1.25;

  std::unique_ptr<CongestionController> make(std::chrono::nanoseconds,
                                             std::uint16_t max_datagram_size) const override {
    return std::make_unique<NewRenoController>(max_datagram_size);
  }
  double pacing_gain() const override { return kPacingGain; }
};

}  // namespace kuvo_quic
