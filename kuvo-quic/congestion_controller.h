#pragma once
// The congestion controller the connection consults, in ten slots that a controller of
// another layer (the hysteria2 rate controller) implements too, and the factory that
// makes one per connection. Times are the connection's own (nanoseconds it passes in);
// nothing here reads a clock or waits.
#include <any>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace kuvo_quic {

// The round-trip estimate as a controller sees it: `smoothed` is empty until the first
// sample.
struct RttEstimate {
  std::optional<std::chrono::nanoseconds> smoothed = std::nullopt;
  std::chrono::nanoseconds latest{0};
  std::chrono::nanoseconds min{0};
};

struct CongestionMetrics {
  std::uint64_t congestion_window = 0;
  std::optional<std::uint64_t> slow_start_threshold = std::nullopt;
  std::optional<std::uint64_t> pacing_rate = std::nullopt;  // bytes per second
};

// The connection calls `on_packet_acked` once per newly acknowledged packet that was in
// flight, then `on_acks_end` once per ACK frame; `on_congestion_event` once per loss
// detection with the bytes it declared lost (and the send time of the newest of them).
class CongestionController {
 public:
  virtual ~CongestionController() = default;
  // 1.
  virtual void on_packet_sent(std::chrono::nanoseconds now, std::uint64_t bytes,
                              std::uint64_t packet_number) = 0;
  // 2. `app_limited`: the window was not full when the packet was sent.
  virtual void on_packet_acked(std::chrono::nanoseconds now, std::chrono::nanoseconds sent_time,
                               std::uint64_t bytes, bool app_limited, const RttEstimate& rtt) = 0;
  // 3.
  virtual void on_acks_end(std::chrono::nanoseconds now, std::uint64_t bytes_in_flight, bool app_limited,
                           std::uint64_t largest_acked) = 0;
  // 4.
  virtual void on_congestion_event(std::chrono::nanoseconds now, std::chrono::nanoseconds sent_time,
                                   bool persistent_congestion, std::uint64_t lost_bytes) = 0;
  // 5.
  virtual void on_max_datagram_size(std::uint16_t size) = 0;
  // 6. Bytes that may be in flight.
  virtual std::uint64_t window() const = 0;
  // 7.
  virtual CongestionMetrics metrics() const = 0;
  // 8. An independent controller with the same state.
  virtual std::unique_ptr<CongestionController> clone() const = 0;
  // 9.
  virtual std::uint64_t initial_window() const = 0;
  // 10. A pointer to the concrete controller, for std::any_cast<Concrete*>.
  virtual std::any as_any() = 0;
};

class CongestionControllerFactory {
 public:
  virtual ~CongestionControllerFactory() = default;
  virtual std::unique_ptr<CongestionController> make(std::chrono::nanoseconds now,
                                                     std::uint16_t max_datagram_size) const = 0;
  // The pacer sends at this multiple of window ÷ smoothed RTT.
  virtual double pacing_gain() const = 0;
};

}  // namespace kuvo_quic
