#pragma once
// The hysteria2 rate controller: no probing for bandwidth; the window is what the
// configured rate needs over the current round trip, doubled, and raised by the share of
// packets lost over the last five seconds. Losses never shrink it directly.
#include <array>
#include <chrono>
#include <cstdint>

#include "kuvo-quic/congestion_controller.h"

namespace kuvo_transport::hysteria2 {

// Neither the rate nor the window goes below this; the window starts here.
inline constexpr std::uint64_t kBrutalMinimum = 10240;
inline constexpr std::uint64_t kBrutalMaxWindow = 64ull << 20;

class BrutalController final : public kuvo_quic::CongestionController {
 public:
  // Per-second counts; slot k holds the latest second s with s mod 5 = k.
  struct Slot {
    std::uint64_t second = 0;
    std::uint64_t acked = 0;
    std::uint64_t lost = 0;
  };
  static constexpr std::size_t kSlots = 5;

  BrutalController(std::uint64_t rate, std::uint16_t packet_size, std::chrono::nanoseconds start);

  void on_packet_sent(std::chrono::nanoseconds, std::uint64_t, std::uint64_t) override {}
  void on_packet_acked(std::chrono::nanoseconds now, std::chrono::nanoseconds sent_time, std::uint64_t bytes,
                       bool app_limited, const kuvo_quic::RttEstimate& rtt) override;
  void on_acks_end(std::chrono::nanoseconds, std::uint64_t, bool, std::uint64_t) override {}
  void on_congestion_event(std::chrono::nanoseconds now, std::chrono::nanoseconds sent_time,
                           bool persistent_congestion, std::uint64_t lost_bytes) override;
  void on_max_datagram_size(std::uint16_t size) override;
  std::uint64_t window() const override { return window_; }
  kuvo_quic::CongestionMetrics metrics() const override { return {.congestion_window = window_}; }
  std::unique_ptr<kuvo_quic::CongestionController> clone() const override;
  std::uint64_t initial_window() const override { return kBrutalMinimum; }
  std::any as_any() override { return this; }

  std::uint64_t rate() const { return rate_; }
  const std::array<Slot, kSlots>& slots() const { return slots_; }
  // Acked ÷ (acked + lost) over the last five seconds: 1 under 50 samples, at least 0.8.
  double ack_rate(std::chrono::nanoseconds now) const;

 private:
  // Whole seconds since the start.
  std::uint64_t second_at(std::chrono::nanoseconds now) const;
  void record(std::chrono::nanoseconds now, std::uint64_t bytes, bool lost);

  std::uint64_t rate_;
  std::uint64_t packet_size_;
  std::array<Slot, kSlots> slots_{};
  std::uint64_t window_ = kBrutalMinimum;
  std::chrono::nanoseconds start_;
};

// Shared by the connections of one hysteria2 outbound: `rate` in bytes per second.
class BrutalControllerFactory final : public kuvo_quic::CongestionControllerFactory {
 public:
  // The window holds twice the bandwidth-delay product (room for the acknowledgements
  // under way), so pacing at half of window ÷ RTT sends at the rate ÷ ack rate.
  static constexpr double kPacingGain = 0.5;

  explicit BrutalControllerFactory(std::uint64_t rate) : rate_(rate) {}

  std::unique_ptr<kuvo_quic::CongestionController> make(std::chrono::nanoseconds now,
                                                        std::uint16_t max_datagram_size) const override {
    return std::make_unique<BrutalController>(rate_, max_datagram_size, now);
  }
  double pacing_gain() const override { return kPacingGain; }

 private:
  std::uint64_t rate_;
};

}  // namespace kuvo_transport::hysteria2
