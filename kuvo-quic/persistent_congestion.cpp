/*
 * Computes the time span that counts as persistent congestion and scans a list of lost packets for
 * an unbroken run that exceeds it. Both functions are stateless, and the scan makes a single pass
 * that relies on ascending packet numbers.
 */
#include "kuvo-quic/persistent_congestion.h"

#include <algorithm>

namespace kuvo_quic {
namespace {

// RFC 9002 §7.6.1: kPersistentCongestionThreshold, and §6.1.2's kGranularity.
constexpr int kPersistentCongestionThreshold = 3;
// Sets a floor under the variation term, which takes effect when the variation is below 250
// microseconds.
constexpr std::chrono::nanoseconds kPtoGranularity = std::chrono::milliseconds(1);

}  // namespace

// With a smoothed RTT of 100 ms, a variation of 10 ms and an ack delay of 25 ms this is (100 + 40
// + 25) × 3 = 495 ms.
std::chrono::nanoseconds persistent_congestion_duration(std::chrono::nanoseconds smoothed_rtt,
                                                        std::chrono::nanoseconds rtt_variation,
                                                        std::chrono::nanoseconds max_ack_delay) {
  return (smoothed_rtt + std::max(4 * rtt_variation, kPtoGranularity) + max_ack_delay) *
         kPersistentCongestionThreshold;
}

bool in_persistent_congestion(std::span<const LostPacket> lost,
                              std::optional<std::chrono::nanoseconds> first_rtt_sample,
                              std::chrono::nanoseconds duration) {
  // Without a sample the probe timeouts ran on the initial guess; RFC 9002 §7.6.2.
  if (!first_rtt_sample) return false;
  // Send time of the first eligible ack-eliciting packet in the current run; later ones are
  // measured against it, which gives the widest span.
  std::optional<std::chrono::nanoseconds> run_start;
  std::optional<std::uint64_t> previous;
  for (const LostPacket& packet : lost) {
    const bool continues = previous && packet.packet_number == *previous + 1;
    previous = packet.packet_number;
    // A skipped number ends the run: after 7 and 9 without 8, measuring starts afresh at 9.
    if (!continues) run_start.reset();
    if (packet.sent_time <= *first_rtt_sample) {
      run_start.reset();
      continue;
    }
    // Such a packet keeps the run unbroken but cannot mark either end of it.
    if (!packet.ack_eliciting) continue;
    if (!run_start) {
      run_start = packet.sent_time;
    } else if (packet.sent_time - *run_start > duration) {
      return true;
    }
  }
  return false;
}

}  // namespace kuvo_quic
