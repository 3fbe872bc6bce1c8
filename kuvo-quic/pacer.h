#pragma once
// The pacer: a token bucket that fills at gain × window ÷ smoothed RTT and holds at most
// ten packets, so a window opened by one ACK leaves as a stream rather than one burst.
// The controller's factory brings the gain. Sans-I/O: the connection passes the time and
// the current window and RTT to both calls.
#include <chrono>
#include <cstdint>
#include <optional>

namespace kuvo_quic {

class Pacer {
 public:
  // Packets that may leave back to back once the bucket is full.
  static constexpr std::uint64_t kMaxBurstPackets = 10;

  // Starts with a full bucket.
  Pacer(double gain, std::uint64_t packet_size);

  // Bytes per second at this window and RTT; empty when the RTT is zero (unpaced).
  std::optional<double> rate(std::uint64_t window, std::chrono::nanoseconds smoothed_rtt) const;
  // The earliest time, `now` or later, at which `bytes` may leave.
  std::chrono::nanoseconds next_send_time(std::chrono::nanoseconds now, std::uint64_t bytes,
                                          std::uint64_t window, std::chrono::nanoseconds smoothed_rtt) const;
  // When `bytes` may leave, if the bucket holds too little for them since the last send;
  // empty when it does (a send then is not the pacer's to hold back).
  std::optional<std::chrono::nanoseconds> blocked_until(std::uint64_t bytes, std::uint64_t window,
                                                        std::chrono::nanoseconds smoothed_rtt) const;
  // Takes `bytes` out of the bucket; a send the pacer did not allow (a probe) leaves a
  // debt that later sends wait off.
  void on_packet_sent(std::chrono::nanoseconds now, std::uint64_t bytes, std::uint64_t window,
                      std::chrono::nanoseconds smoothed_rtt);
  void set_packet_size(std::uint64_t packet_size);

 private:
  double capacity() const { return static_cast<double>(kMaxBurstPackets * packet_size_); }
  double tokens_at(std::chrono::nanoseconds now, std::uint64_t window,
                   std::chrono::nanoseconds smoothed_rtt) const;

  double gain_;
  std::uint64_t packet_size_;
  double tokens_;
  std::optional<std::chrono::nanoseconds> last_;  // when `tokens_` was last brought up to date
};

}  // namespace kuvo_quic
