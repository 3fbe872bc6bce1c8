/*
 * Chooses the read key for each 1-RTT packet and moves the connection's keys from phase to phase.
 * Both the peer's update, noticed in open, and our own, made by update, fetch the next keys with
 * take_next and then call rotate, which resets the counts that update_due weighs.
 */
#include "kuvo-quic/key_phase.h"

namespace kuvo_quic {
namespace {

// RFC 9001 §6.5: the old read key lives three PTOs after the phase changed.
constexpr int kPreviousKeyPtos = 3;

}  // namespace

// Keys already fetched are kept, so a forged packet with the flipped bit cannot advance the
// provider more than once per phase.
bool KeyPhase::take_next(const NextKeys& next) {
  if (!next_) next_ = next();
  return next_.has_value();
}

// `next_` must be filled. The old read key is moved aside before its place is overwritten.
void KeyPhase::rotate(LevelKeys& keys, QuicTime now, QuicDuration pto) {
  previous_remote_ = std::move(keys.remote_packet);
  previous_until_ = now + kPreviousKeyPtos * pto;
  keys.remote_packet = std::move(next_->remote);
  keys.local_packet = std::move(next_->local);
  next_.reset();
  bit_ = !bit_;
  ++updates_;
  first_received_.reset();
  first_sent_.reset();
  sealed_ = 0;
  acked_ = false;
}

std::expected<std::span<std::uint8_t>, PacketError> KeyPhase::open(LevelKeys& keys, const NextKeys& next,
                                                                   bool bit, std::uint64_t number,
                                                                   std::span<const std::uint8_t> header,
                                                                   std::span<std::uint8_t> payload,
                                                                   QuicTime now, QuicDuration pto) {
  if (previous_remote_ && now >= previous_until_) previous_remote_.reset();
  if (bit == bit_) {
    auto opened = keys.remote_packet.open_packet(number, header, payload);
    // Only authenticated packets lower the mark; if 12 opens before 10, it ends at 10.
    if (opened && (!first_received_ || number < *first_received_)) first_received_ = number;
    return opened;
  }
  // The other bit below the first number of this phase is a late packet of the last one.
  if (previous_remote_ && (!first_received_ || number < *first_received_)) {
    return previous_remote_->open_packet(number, header, payload);
  }
  if (!take_next(next)) return std::unexpected(PacketError::Unauthentic);
  auto opened = next_->remote.open_packet(number, header, payload);
  // Nothing has changed yet: the phase moves only once the tag has verified.
  if (!opened) return opened;
  rotate(keys, now, pto);
  first_received_ = number;
  return opened;
}

void KeyPhase::on_sealed(std::uint64_t number) {
  if (!first_sent_) first_sent_ = number;
  ++sealed_;
}

void KeyPhase::on_acked(std::uint64_t largest) {
  // An acknowledgement below the first number sealed in this phase says nothing about the current
  // key.
  if (first_sent_ && largest >= *first_sent_) acked_ = true;
}

bool KeyPhase::update_due(bool confirmed, std::uint64_t limit) const {
  return confirmed && acked_ && sealed_ >= limit;
}

bool KeyPhase::update(LevelKeys& keys, const NextKeys& next, QuicTime now, QuicDuration pto) {
  if (!take_next(next)) return false;
  rotate(keys, now, pto);
  return true;
}

}  // namespace kuvo_quic
