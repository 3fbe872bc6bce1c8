/*
 * Records received packet numbers and works out when they must be acknowledged. on_packet updates
 * both the ranges and the pending state, from which ack_due and deadline answer. make_ack changes
 * nothing, so on_ack_sent must follow once the frame goes out, or the ACK stays due.
 */
#include "kuvo-quic/ack_tracker.h"

#include <algorithm>

namespace kuvo_quic {

void AckTracker::on_packet(std::uint64_t number, bool ack_eliciting, QuicTime now) {
  // Out of order: below the largest, or leaving a gap above it.
  if (largest_ && (number < *largest_ || number > *largest_ + 1))
    out_of_order_ = out_of_order_ || ack_eliciting;
  received_.insert(number, number + 1);
  received_.keep_highest(kMaxRanges);
  if (!largest_ || number > *largest_) {
    largest_ = number;
    largest_time_ = now;
  }
  news_ = true;
  if (ack_eliciting) {
    ++unacked_eliciting_;
    if (!first_unacked_eliciting_) first_unacked_eliciting_ = now;
  }
}

bool AckTracker::ack_due(QuicTime now) const {
  if (unacked_eliciting_ == 0) return false;
  if (immediate_ || out_of_order_ || unacked_eliciting_ >= 2) return true;
  return now >= *first_unacked_eliciting_ + max_ack_delay_;
}

std::optional<QuicTime> AckTracker::deadline() const {
  if (unacked_eliciting_ == 0) return std::nullopt;
  // An ACK already due reports the arrival time of the first pending packet, so a timer set from
  // it has already expired.
  if (immediate_ || out_of_order_ || unacked_eliciting_ >= 2) return *first_unacked_eliciting_;
  return *first_unacked_eliciting_ + max_ack_delay_;
}

AckFrame AckTracker::make_ack(QuicTime now, std::uint64_t exponent) const {
  AckFrame ack;
  const auto delay =
      std::chrono::duration_cast<std::chrono::microseconds>(std::max(now - largest_time_, QuicDuration{0}));
  // The clamp to zero keeps a negative delay from becoming a huge unsigned value. With exponent 3,
  // 800 µs is sent as 100.
  ack.ack_delay = static_cast<std::uint64_t>(delay.count()) >> exponent;
  const auto& ranges = received_.ranges();
  // Walks from the highest range down. Stored ranges exclude their end, so 5 to 8 is reported as 5
  // to 7.
  for (auto it = ranges.rbegin(); it != ranges.rend(); ++it)
    ack.ranges.push_back({it->first, it->second - 1});
  return ack;
}

void AckTracker::on_ack_sent() {
  unacked_eliciting_ = 0;
  first_unacked_eliciting_.reset();
  out_of_order_ = false;
  news_ = false;
}

void AckTracker::on_ack_acked(std::uint64_t largest) {
  // The peer saw our report up to `largest`; keep only what is above, so later ACKs
  // stay short (RFC 9000 §13.2.4).
  if (largest < floor_) return;
  received_.erase(0, largest + 1);
  floor_ = largest + 1;
}

}  // namespace kuvo_quic
