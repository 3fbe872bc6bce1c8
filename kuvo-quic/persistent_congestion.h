#pragma once
// Persistent congestion (RFC 9002 §7.6): every packet over a span longer than three
// probe timeouts was lost, so the path has gone bad rather than lost a packet or two and
// the congestion window falls to its minimum. Pure functions for recovery.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

namespace kuvo_quic {

struct LostPacket {
  std::uint64_t packet_number = 0;
  std::chrono::nanoseconds sent_time{0};
  bool ack_eliciting = false;
};

// (smoothed + max(4 × variation, 1 ms) + max_ack_delay) × 3; `max_ack_delay` is zero
// for the Initial and Handshake spaces.
std::chrono::nanoseconds persistent_congestion_duration(std::chrono::nanoseconds smoothed_rtt,
                                                        std::chrono::nanoseconds rtt_variation,
                                                        std::chrono::nanoseconds max_ack_delay);

// Whether the packets one detection declared lost in one space, in packet-number order,
// show persistent congestion: two ack-eliciting ones sent after the first RTT sample
// more than `duration` apart with no packet between them acknowledged. The sender
// numbers without gaps and keeps every packet until it is acknowledged or lost, so a
// gap in the lost numbers is a packet that got through (or is still in flight).
bool in_persistent_congestion(std::span<const LostPacket> lost,
                              std::optional<std::chrono::nanoseconds> first_rtt_sample,
                              std::chrono::nanoseconds duration);

}  // namespace kuvo_quic
