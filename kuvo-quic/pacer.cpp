/*
 * Tracks a byte balance that time refills and sends drain, and turns a shortfall into a send time.
 * The const queries work out the refill on the fly through tokens_at; on_packet_sent alone stores
 * it, together with the time it was reckoned to. Every send therefore has to be reported there, or
 * later queries see credit that is already spent.
 */
#include "kuvo-quic/pacer.h"

#include <algorithm>
#include <cmath>

namespace kuvo_quic {
namespace {

// Below this a shortfall is floating-point noise: without it a send time computed from
// the deficit could find the bucket a hair short and wait zero nanoseconds forever.
constexpr double kTokenSlack = 1e-6;
constexpr double kNanosPerSecond = 1e9;

}  // namespace

// The bucket can be filled from capacity() here because packet_size_ is declared, and so
// initialised, before tokens_.
Pacer::Pacer(double gain, std::uint64_t packet_size)
    : gain_(gain), packet_size_(packet_size), tokens_(capacity()) {}

std::optional<double> Pacer::rate(std::uint64_t window, std::chrono::nanoseconds smoothed_rtt) const {
  if (smoothed_rtt.count() <= 0) return std::nullopt;
  return gain_ * static_cast<double>(window) * kNanosPerSecond / static_cast<double>(smoothed_rtt.count());
}

// The whole gap since last_ is credited at the rate of the window and RTT passed now, not those in
// force during it. A time at or before last_ earns nothing, and without an RTT the bucket counts
// as full.
double Pacer::tokens_at(std::chrono::nanoseconds now, std::uint64_t window,
                        std::chrono::nanoseconds smoothed_rtt) const {
  if (!last_ || now <= *last_) return tokens_;
  const auto per_second = rate(window, smoothed_rtt);
  if (!per_second) return capacity();
  const double earned = *per_second * static_cast<double>((now - *last_).count()) / kNanosPerSecond;
  return std::min(capacity(), tokens_ + earned);
}

std::chrono::nanoseconds Pacer::next_send_time(std::chrono::nanoseconds now, std::uint64_t bytes,
                                               std::uint64_t window,
                                               std::chrono::nanoseconds smoothed_rtt) const {
  const auto per_second = rate(window, smoothed_rtt);
  if (!per_second) return now;
  const double deficit = static_cast<double>(bytes) - tokens_at(now, window, smoothed_rtt);
  if (deficit <= kTokenSlack) return now;
  // Rounded up so the bucket has refilled by the returned time. At 300000 bytes per second a
  // deficit of 1200 bytes gives 4000000 ns, or 4 ms.
  const double wait = std::ceil(deficit * kNanosPerSecond / *per_second);
  return now + std::chrono::nanoseconds(static_cast<std::int64_t>(wait));
}

std::optional<std::chrono::nanoseconds> Pacer::blocked_until(std::uint64_t bytes, std::uint64_t window,
                                                             std::chrono::nanoseconds smoothed_rtt) const {
  if (!last_) return std::nullopt;
  // Asking at last_ itself leaves out any refill since then, so the answer does not depend on the
  // current time.
  const auto at = next_send_time(*last_, bytes, window, smoothed_rtt);
  if (at <= *last_) return std::nullopt;
  return at;
}

void Pacer::on_packet_sent(std::chrono::nanoseconds now, std::uint64_t bytes, std::uint64_t window,
                           std::chrono::nanoseconds smoothed_rtt) {
  // The balance may go below zero. It must be settled before last_ moves, since tokens_at measures
  // the refill from the old value.
  tokens_ = tokens_at(now, window, smoothed_rtt) - static_cast<double>(bytes);
  // Never moves back, or the same interval would be credited twice.
  if (!last_ || now > *last_) last_ = now;
}

void Pacer::set_packet_size(std::uint64_t packet_size) {
  packet_size_ = packet_size;
  // A smaller packet size shrinks the bucket, so the excess is dropped; a larger one adds no
  // tokens at once.
  tokens_ = std::min(tokens_, capacity());
}

}  // namespace kuvo_quic
