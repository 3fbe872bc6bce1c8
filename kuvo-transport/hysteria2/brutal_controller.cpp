/*
 * Counts acknowledged and lost packets per second and derives the congestion window from those
 * counts. An acknowledgement is recorded first and then resizes the window from the round trip,
 * the rate and the ack rate. A loss is only recorded, so it reaches the window at the next
 * acknowledgement. Both paths share a ring of slots indexed by the second modulo five, which
 * ack_rate() sums up.
 */
#include "kuvo-transport/hysteria2/brutal_controller.h"

#include <algorithm>
#include <cmath>

namespace kuvo_transport::hysteria2 {
namespace {

// Below this many samples the loss share says nothing yet.
constexpr std::uint64_t kMinSamples = 50;
// However many packets are lost, the window grows by at most 1 ÷ 0.8.
constexpr double kMinAckRate = 0.8;
constexpr std::uint64_t kWindowSeconds = 5;
// Two round trips' worth: one in flight, one of acknowledgements coming back.
constexpr double kRoundTrips = 2.0;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Rounds up, so a partly filled packet counts as one: 2500 bytes at a size of 1200 make 3. A size
// of 0 is taken as 1 to keep the division defined.
std::uint64_t packets_of(std::uint64_t bytes, std::uint64_t packet_size) {
  const std::uint64_t size = std::max<std::uint64_t>(packet_size, 1);
  return bytes / size + (bytes % size != 0 ? 1 : 0);
}

// Truncation with NaN and negatives at 0 and the top saturated, then the clamp.
std::uint64_t window_of(double bytes) {
  std::uint64_t whole = 0;
  // The range is checked before the cast because converting NaN or an out-of-range double to an
  // integer is undefined. The upper literal rounds to 2^64 as a double, so anything below it fits.
  if (std::isnan(bytes) || bytes <= 0) {
    whole = 0;
  } else if (bytes >= 18446744073709551615.0) {
    whole = ~0ull;
  } else {
    whole = static_cast<std::uint64_t>(bytes);
  }
  return std::clamp(whole, kBrutalMinimum, kBrutalMaxWindow);
}

}  // namespace

BrutalController::BrutalController(std::uint64_t rate, std::uint16_t packet_size,
                                   std::chrono::nanoseconds start)
    : rate_(std::max(rate, kBrutalMinimum)), packet_size_(packet_size), start_(start) {}

// Before the start it is second 0, whose sums take in every slot.
std::uint64_t BrutalController::second_at(std::chrono::nanoseconds now) const {
  // Without this a negative difference would wrap to a huge unsigned second.
  if (now < start_) return 0;
  return static_cast<std::uint64_t>((now - start_).count() / kNanosPerSecond);
}

void BrutalController::record(std::chrono::nanoseconds now, std::uint64_t bytes, bool lost) {
  const std::uint64_t s = second_at(now);
  const std::uint64_t packets = packets_of(bytes, packet_size_);
  Slot& slot = slots_[s % kSlots];
  // Seconds five apart share a slot, so a slot left from an earlier second is cleared before
  // counting. Second 7 lands in slot 2 and wipes what second 2 left there.
  if (slot.second != s) slot = Slot{.second = s};
  (lost ? slot.lost : slot.acked) += packets;
}

double BrutalController::ack_rate(std::chrono::nanoseconds now) const {
  const std::uint64_t s = second_at(now);
  // The guard keeps the subtraction from wrapping during the first five seconds. At second 12 the
  // oldest second counted is 7.
  const std::uint64_t oldest = s >= kWindowSeconds ? s - kWindowSeconds : 0;
  std::uint64_t acked = 0;
  std::uint64_t lost = 0;
  for (const Slot& slot : slots_) {
    if (slot.second < oldest) continue;
    acked += slot.acked;
    lost += slot.lost;
  }
  // This also keeps the division below away from zero. With 90 acked and 10 lost the result is
  // 0.9; with 60 and 40 it is 0.6, raised to 0.8.
  if (acked + lost < kMinSamples) return 1.0;
  return std::max(static_cast<double>(acked) / static_cast<double>(acked + lost), kMinAckRate);
}

void BrutalController::on_packet_acked(std::chrono::nanoseconds now, std::chrono::nanoseconds,
                                       std::uint64_t bytes, bool, const kuvo_quic::RttEstimate& rtt) {
  // Recording comes before ack_rate() below, so the window already reflects this acknowledgement.
  record(now, bytes, false);
  const std::chrono::nanoseconds estimate = rtt.smoothed.value_or(rtt.latest);
  if (estimate.count() == 0) {
    window_ = kBrutalMinimum;
    return;
  }
  const double seconds = static_cast<double>(estimate.count() % kNanosPerSecond) / 1e9 +
                         static_cast<double>(estimate.count() / kNanosPerSecond);
  // At 1,000,000 bytes per second, a 100 ms round trip and an ack rate of 0.8 this gives 0.1 ×
  // 1,000,000 × 2 ÷ 0.8 = 250,000 bytes.
  window_ = window_of(seconds * static_cast<double>(rate_) * kRoundTrips / ack_rate(now));
}

void BrutalController::on_congestion_event(std::chrono::nanoseconds now, std::chrono::nanoseconds, bool,
                                           std::uint64_t lost_bytes) {
  if (lost_bytes == 0) return;
  record(now, lost_bytes, true);
}

void BrutalController::on_max_datagram_size(std::uint16_t size) {
  // Only later records use the new size; packets already counted in the slots stay as they are.
  packet_size_ = size;
  window_ = std::max(window_, kBrutalMinimum);
}

std::unique_ptr<kuvo_quic::CongestionController> BrutalController::clone() const {
  return std::make_unique<BrutalController>(*this);
}

}  // namespace kuvo_transport::hysteria2
