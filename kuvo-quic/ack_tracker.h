#pragma once
// What one packet-number space has received and when it owes an ACK (RFC 9000 §13.2):
// in Initial and Handshake at once; in 1-RTT after every second ack-eliciting packet,
// within max_ack_delay of the first unacknowledged one, and at once when a packet
// arrives out of order.
#include <cstdint>
#include <optional>

#include "kuvo-quic/frame.h"
#include "kuvo-quic/quic_time.h"
#include "kuvo-quic/range_set.h"

namespace kuvo_quic {

class AckTracker {
 public:
  // `immediate`: Initial and Handshake acknowledge every ack-eliciting packet at once.
  AckTracker(bool immediate, QuicDuration max_ack_delay)
      : immediate_(immediate), max_ack_delay_(max_ack_delay) {}

  // Whether `number` was seen already (a duplicate is dropped before its frames).
  bool is_duplicate(std::uint64_t number) const { return received_.contains(number) || number < floor_; }

  void on_packet(std::uint64_t number, bool ack_eliciting, QuicTime now);

  // Whether an ACK should go out now (a packet being built anyway carries one whenever
  // anything new arrived: see has_news).
  bool ack_due(QuicTime now) const;
  bool has_news() const { return news_; }
  // When the delayed ACK falls due, if one is delayed.
  std::optional<QuicTime> deadline() const;

  // The ACK frame for what arrived; `exponent` scales the delay field.
  AckFrame make_ack(QuicTime now, std::uint64_t exponent) const;
  // The frame went out.
  void on_ack_sent();
  // The peer acknowledged an ACK of ours up to `largest`: older numbers need not be
  // reported again.
  void on_ack_acked(std::uint64_t largest);

  std::optional<std::uint64_t> largest() const { return largest_; }

 private:
  // Ranges an ACK reports at most; older ones are forgotten.
  static constexpr std::size_t kMaxRanges = 32;

  bool immediate_;
  QuicDuration max_ack_delay_;
  RangeSet received_;
  std::uint64_t floor_ = 0;  // numbers below were acknowledged and forgotten
  std::optional<std::uint64_t> largest_;
  QuicTime largest_time_{0};
  std::optional<QuicTime> first_unacked_eliciting_;
  int unacked_eliciting_ = 0;
  bool out_of_order_ = false;
  bool news_ = false;
};

}  // namespace kuvo_quic
