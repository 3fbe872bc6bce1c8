#pragma once
// One packet-number space's packets in flight and their fate (RFC 9002 §6): an ACK
// settles what it names and gives an RTT sample when its largest is new; packets three
// below the largest acknowledged, or sent 9/8 RTT before it, are lost.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "kuvo-quic/frame.h"
#include "kuvo-quic/rtt.h"
#include "kuvo-quic/sent_packet.h"

namespace kuvo_quic {

// RFC 9002 §6.1.1: reordering tolerated before a packet counts as lost.
inline constexpr std::uint64_t kPacketThreshold = 3;

struct AckOutcome {
  std::vector<SentPacket> acked;
  // The send-to-ACK time of the largest number, when it was newly acknowledged and
  // any newly acknowledged packet was ack-eliciting.
  std::optional<QuicDuration> rtt_sample;
  // The ACK named a number we never sent (PROTOCOL_VIOLATION).
  bool invalid = false;
};

class SentPackets {
 public:
  void on_sent(SentPacket packet);
  AckOutcome on_ack(const AckFrame& ack, QuicTime now, std::uint64_t next_number);
  // Declares lost what the thresholds say; sets the time at which the next one would be.
  std::vector<SentPacket> detect_lost(QuicTime now, const RttEstimator& rtt);
  // Forgets everything (the space's keys were dropped).
  std::vector<SentPacket> discard();

  std::optional<QuicTime> loss_time() const { return loss_time_; }
  std::optional<std::uint64_t> largest_acked() const { return largest_acked_; }
  bool has_ack_eliciting() const { return ack_eliciting_in_flight_ > 0; }
  QuicTime last_ack_eliciting_time() const { return last_ack_eliciting_time_; }
  std::size_t in_flight() const { return in_flight_; }
  // The bytes of the packets that count towards the congestion window.
  std::uint64_t bytes_in_flight() const { return bytes_in_flight_; }
  const std::map<std::uint64_t, SentPacket>& packets() const { return packets_; }

 private:
  void forget(const SentPacket& packet);

  std::map<std::uint64_t, SentPacket> packets_;
  std::optional<std::uint64_t> largest_acked_;
  std::optional<QuicTime> loss_time_;
  QuicTime last_ack_eliciting_time_{0};
  std::size_t ack_eliciting_in_flight_ = 0;
  std::size_t in_flight_ = 0;
  std::uint64_t bytes_in_flight_ = 0;
};

}  // namespace kuvo_quic
