/*
 * Holds one space's unsettled packets by number and hands them back once acknowledged, lost or
 * discarded. on_ack records the largest acknowledged number, which detect_lost measures against,
 * so loss detection finds nothing before a first valid ACK. forget keeps the counters in step with
 * the map.
 */
#include "kuvo-quic/sent_packets.h"

#include <algorithm>

#include "kuvo-quic/loss_time_threshold.h"

namespace kuvo_quic {

void SentPackets::on_sent(SentPacket packet) {
  if (packet.ack_eliciting) {
    ++ack_eliciting_in_flight_;
    last_ack_eliciting_time_ = packet.time_sent;
  }
  if (packet.in_flight) {
    ++in_flight_;
    bytes_in_flight_ += packet.size;
  }
  // The number is copied first because the order in which arguments are evaluated is not fixed,
  // and the packet is moved in the same call.
  const std::uint64_t number = packet.number;
  packets_.emplace(number, std::move(packet));
}

// Reverses on_sent's counting only; removing the map entry is left to the caller.
void SentPackets::forget(const SentPacket& packet) {
  if (packet.ack_eliciting) --ack_eliciting_in_flight_;
  if (packet.in_flight) {
    --in_flight_;
    bytes_in_flight_ -= packet.size;
  }
}

AckOutcome SentPackets::on_ack(const AckFrame& ack, QuicTime now, std::uint64_t next_number) {
  AckOutcome outcome;
  if (ack.ranges.empty()) return outcome;
  const std::uint64_t largest = ack.ranges.front().largest;
  // `next_number` itself has not been used yet. Returning before the loop leaves all state
  // untouched by an invalid ACK.
  if (largest >= next_number) {
    outcome.invalid = true;
    return outcome;
  }
  bool any_eliciting = false;
  std::optional<QuicTime> largest_sent_time;
  for (const AckRange& range : ack.ranges) {
    // Looking up held packets makes the cost independent of the range's width, and numbers already
    // settled are simply not found.
    auto it = packets_.lower_bound(range.smallest);
    while (it != packets_.end() && it->first <= range.largest) {
      any_eliciting = any_eliciting || it->second.ack_eliciting;
      if (it->first == largest) largest_sent_time = it->second.time_sent;
      forget(it->second);
      outcome.acked.push_back(std::move(it->second));
      it = packets_.erase(it);
    }
  }
  if (!largest_acked_ || largest > *largest_acked_) {
    largest_acked_ = largest;
    // Without a send time, as when the largest was already declared lost, largest_acked_ still
    // advances but no sample is given.
    if (largest_sent_time && any_eliciting) outcome.rtt_sample = now - *largest_sent_time;
  }
  return outcome;
}

std::vector<SentPacket> SentPackets::detect_lost(QuicTime now, const RttEstimator& rtt) {
  std::vector<SentPacket> lost;
  loss_time_.reset();
  if (!largest_acked_) return lost;
  const QuicDuration delay = loss_delay(rtt.latest(), rtt.smoothed());
  auto it = packets_.begin();
  while (it != packets_.end() && it->first < *largest_acked_) {
    SentPacket& packet = it->second;
    // With 10 as the largest acknowledged, 7 and below are lost by count (7 + 3 <= 10), while 8
    // and 9 are lost only by time.
    if (lost_by_time(packet.time_sent, now, delay) || *largest_acked_ >= packet.number + kPacketThreshold) {
      forget(packet);
      lost.push_back(std::move(packet));
      it = packets_.erase(it);
      continue;
    }
    const QuicTime when = loss_deadline(packet.time_sent, delay);
    // The earliest deadline among the remaining packets is kept, so a timer set to it fires for
    // the first one due.
    if (!loss_time_ || when < *loss_time_) loss_time_ = when;
    ++it;
  }
  return lost;
}

std::vector<SentPacket> SentPackets::discard() {
  std::vector<SentPacket> out;
  for (auto& [number, packet] : packets_) out.push_back(std::move(packet));
  packets_.clear();
  loss_time_.reset();
  ack_eliciting_in_flight_ = 0;
  in_flight_ = 0;
  bytes_in_flight_ = 0;
  return out;
}

}  // namespace kuvo_quic
