// Congestion control's side of the connection: the controller hears of every packet
// that enters or leaves the flight (once per acknowledged packet, once per loss
// detection, once per ACK frame), and the window and the pacer decide when new data
// may go. Bytes in flight are the spaces' own sums, so a discarded space takes its
// bytes with it.
#include <algorithm>

#include "kuvo-quic/connection.h"
#include "kuvo-quic/persistent_congestion.h"

namespace kuvo_quic {

RttEstimate rtt_estimate_of(const RttEstimator& rtt) {
  if (!rtt.has_sample()) return RttEstimate{};
  return RttEstimate{.smoothed = rtt.smoothed(), .latest = rtt.latest(), .min = rtt.min()};
}

namespace {

// The pacer runs on measured round trips only; zero leaves it unpaced.
QuicDuration pacing_rtt(const RttEstimator& rtt) {
  return rtt.has_sample() ? rtt.smoothed() : QuicDuration{0};
}

}  // namespace

std::uint64_t Connection::bytes_in_flight() const {
  std::uint64_t bytes = 0;
  for (const PacketSpaceState& s : spaces_) bytes += s.sent.bytes_in_flight();
  return bytes;
}

bool Connection::may_send_in_flight(QuicTime now) const {
  const std::uint64_t window = controller_->window();
  if (bytes_in_flight() >= window) return false;
  return pacer_.next_send_time(now, settings_.payload_size, window, pacing_rtt(rtt_)) <= now;
}

std::optional<QuicTime> Connection::pacing_deadline() const {
  const std::uint64_t window = controller_->window();
  if (bytes_in_flight() >= window) return std::nullopt;  // an ACK or a loss opens it, not time
  bool waiting = app_has_data(true);
  for (const PacketSpaceState& s : spaces_) {
    waiting = waiting || (s.keys && !s.discarded && s.crypto_send.has_pending(~0ull));
  }
  if (!waiting) return std::nullopt;
  return pacer_.blocked_until(settings_.payload_size, window, pacing_rtt(rtt_));
}

void Connection::on_sent_in_flight(QuicTime now, const SentPacket& packet) {
  controller_->on_packet_sent(now, packet.size, packet.number);
  pacer_.on_packet_sent(now, packet.size, controller_->window(), pacing_rtt(rtt_));
}

void Connection::on_acked_in_flight(QuicTime now, const std::vector<SentPacket>& acked) {
  const RttEstimate estimate = rtt_estimate_of(rtt_);
  for (const SentPacket& packet : acked) {
    if (!packet.in_flight) continue;
    controller_->on_packet_acked(now, packet.time_sent, packet.size, app_limited_, estimate);
  }
}

void Connection::end_of_ack(QuicTime now, PacketSpace s) {
  controller_->on_acks_end(now, bytes_in_flight(), app_limited_, space(s).sent.largest_acked().value_or(0));
}

void Connection::on_packets_lost(QuicTime now, PacketSpace s, const std::vector<SentPacket>& lost) {
  if (lost.empty()) return;
  std::uint64_t lost_bytes = 0;
  QuicTime newest_sent{0};
  std::vector<LostPacket> runs;
  runs.reserve(lost.size());
  for (const SentPacket& packet : lost) {
    on_packet_lost(s, packet);
    runs.push_back(LostPacket{packet.number, packet.time_sent, packet.ack_eliciting});
    if (!packet.in_flight) continue;
    lost_bytes += packet.size;
    newest_sent = std::max(newest_sent, packet.time_sent);
  }
  if (lost_bytes == 0) return;  // only acknowledgements were lost: no sign of congestion
  // RFC 9002 §7.6.1: the period counts the peer's ACK delay only where it applies.
  QuicDuration max_ack_delay{0};
  if (s == PacketSpace::Application && peer_params_) {
    max_ack_delay = std::chrono::milliseconds(peer_params_->max_ack_delay_ms);
  }
  const bool persistent =
      rtt_.has_sample() && in_persistent_congestion(runs, first_rtt_sample_,
                                                    persistent_congestion_duration(
                                                        rtt_.smoothed(), rtt_.variation(), max_ack_delay));
  ++stats_.congestion_events;
  if (persistent) ++stats_.persistent_congestion;
  controller_->on_congestion_event(now, newest_sent, persistent, lost_bytes);
}

}  // namespace kuvo_quic
