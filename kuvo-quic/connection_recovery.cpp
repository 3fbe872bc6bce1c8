// Recovery's side of the connection (RFC 9002): what an acknowledged or lost packet
// means for the frames it carried, and the loss and probe timers.
#include <algorithm>

#include "kuvo-quic/connection.h"

namespace kuvo_quic {

// Settles each recorded frame with the state that sent it. A stream may have been collected since
// the packet left, so a missing one is skipped, not treated as an error.
void Connection::on_packet_acked(PacketSpace s, const SentPacket& packet) {
  for (const SentFrame& frame : packet.frames) {
    if (const auto* crypto = std::get_if<SentCrypto>(&frame)) {
      space(s).crypto_send.on_acked(crypto->offset, crypto->length, false);
    } else if (const auto* range = std::get_if<SentStream>(&frame)) {
      auto it = streams_.find(range->stream_id);
      if (it == streams_.end()) continue;
      it->second.send.on_acked(range->offset, range->length, range->fin);
      // Called after the ranges are marked, since this may have been the last thing the stream was
      // waiting for. The iterator is not used afterwards, because the stream may be gone.
      collect_stream(range->stream_id);
    } else if (const auto* control = std::get_if<SentControl>(&frame)) {
      // RESET_STREAM is the one control frame whose delivery changes later behaviour: it sets
      // reset_acked, which lets the stream be collected and stops further resends. The others need
      // no action on acknowledgement.
      if (control->kind != ControlFrame::ResetStream) continue;
      auto it = streams_.find(control->id);
      if (it == streams_.end()) continue;
      it->second.reset_acked = true;
      collect_stream(control->id);
    } else if (const auto* ack = std::get_if<SentAck>(&frame)) {
      // The peer has now seen our ACK up to this number, so the tracker learns which ranges it
      // need not keep repeating.
      space(s).acks.on_ack_acked(ack->largest);
    }
  }
}

void Connection::on_packet_lost(PacketSpace s, const SentPacket& packet) {
  // Packets without ack-eliciting frames are left out of the loss count, but their frames still
  // pass through requeue_frames.
  if (packet.ack_eliciting) ++stats_.packets_lost;
  requeue_frames(s, packet);
}

// The frames of `packet` go out again: ranges as new frames, control frames with
// their current values, and only while they still matter.
void Connection::requeue_frames(PacketSpace s, const SentPacket& packet) {
  for (const SentFrame& frame : packet.frames) {
    if (const auto* crypto = std::get_if<SentCrypto>(&frame)) {
      space(s).crypto_send.on_lost(crypto->offset, crypto->length, false);
      continue;
    }
    if (const auto* range = std::get_if<SentStream>(&frame)) {
      auto it = streams_.find(range->stream_id);
      // Once a stream is reset, its data is of no more use to the peer, so lost ranges are not
      // queued again.
      if (it != streams_.end() && !it->second.reset_code) {
        it->second.send.on_lost(range->offset, range->length, range->fin);
      }
      continue;
    }
    const auto* control = std::get_if<SentControl>(&frame);
    // A lost ACK ends up here and is dropped: the next ACK is built from current state and
    // replaces it.
    if (control == nullptr) continue;
    // The id is a stream id only for the stream-level kinds. For the others it is zero or a
    // sequence number, so the lookup may hit an unrelated stream; has_stream must be used only in
    // the stream-level cases.
    auto stream = streams_.find(control->id);
    const bool has_stream = stream != streams_.end();
    switch (control->kind) {
      case ControlFrame::MaxData: connection_window_.on_update_lost(); break;
      case ControlFrame::MaxStreamData:
        // Once the final size is known, or receiving is done, the peer needs no more credit on
        // this stream.
        if (has_stream && !stream->second.receive_done() && !stream->second.final_size) {
          stream->second.max_data_pending = true;
          control_streams_.insert(control->id);
        }
        break;
      case ControlFrame::MaxStreamsBidi: max_streams_pending_[0] = true; break;
      case ControlFrame::MaxStreamsUni: max_streams_pending_[1] = true; break;
      // Sending the frame sets blocked_at to the limit it reported. All ones cannot equal a real
      // limit, since QUIC limits stay below 2^62, so the report becomes due again.
      case ControlFrame::DataBlocked: connection_credit_.blocked_at = ~0ull; break;
      case ControlFrame::StreamDataBlocked:
        if (has_stream) {
          stream->second.credit.blocked_at = ~0ull;
          control_streams_.insert(control->id);
        }
        break;
      case ControlFrame::StreamsBlockedBidi:
        // Repeated only while still blocked, and with today's limit. If next_bidi_index_ is 10 and
        // the limit is 10, then 10 is reported again; if the limit has since risen to 20, nothing
        // is sent.
        if (next_bidi_index_ >= local_streams_bidi_limit_) streams_blocked_bidi_ = local_streams_bidi_limit_;
        break;
      case ControlFrame::StreamsBlockedUni:
        if (next_uni_index_ >= local_streams_uni_limit_) streams_blocked_uni_ = local_streams_uni_limit_;
        break;
      case ControlFrame::ResetStream:
        if (has_stream && !stream->second.reset_acked) {
          stream->second.reset_pending = true;
          control_streams_.insert(control->id);
        }
        break;
      case ControlFrame::StopSending:
        if (has_stream && !stream->second.receive_done()) {
          stream->second.stop_pending = true;
          control_streams_.insert(control->id);
        }
        break;
      // A retirement is always repeated, as the peer keeps the id alive until it hears of it. Here
      // the id field holds the sequence number.
      case ControlFrame::RetireConnectionId: retire_pending_.insert(control->id); break;
    }
  }
}

// Picks the earliest loss time over the three spaces. A space without one is skipped, and on a tie
// the earlier space wins because the comparison is strict.
std::optional<std::pair<QuicTime, PacketSpace>> Connection::loss_deadline() const {
  std::optional<std::pair<QuicTime, PacketSpace>> earliest;
  for (PacketSpace s : {PacketSpace::Initial, PacketSpace::Handshake, PacketSpace::Application}) {
    auto t = space(s).sent.loss_time();
    if (t && (!earliest || *t < earliest->first)) earliest = std::pair{*t, s};
  }
  return earliest;
}

std::optional<std::pair<QuicTime, PacketSpace>> Connection::pto_deadline() const {
  // Each probe timeout without progress doubles the wait: a base of 100 ms with pto_count_ at 3
  // gives 800 ms. on_ack_frame puts the count back to zero.
  const QuicDuration backoff = pto_base() * (1 << pto_count_);
  const bool any_in_flight = std::any_of(
      spaces_.begin(), spaces_.end(), [](const PacketSpaceState& s) { return s.sent.has_ack_eliciting(); });
  if (!any_in_flight) {
    // RFC 9002 §6.2.2.1: until the server has surely validated our address, the client
    // keeps a probe armed, or a lost server flight would leave both sides waiting.
    if (handshake_confirmed_ || handshake_acked_) return std::nullopt;
    // The probe uses the highest handshake level we hold keys for, since a Handshake packet also
    // proves our address to the server.
    const PacketSpace s = space(PacketSpace::Handshake).keys ? PacketSpace::Handshake : PacketSpace::Initial;
    return std::pair{std::max(last_eliciting_sent_, last_receive_) + backoff, s};
  }
  std::optional<std::pair<QuicTime, PacketSpace>> earliest;
  for (PacketSpace s : {PacketSpace::Initial, PacketSpace::Handshake, PacketSpace::Application}) {
    const PacketSpaceState& st = space(s);
    if (!st.sent.has_ack_eliciting()) continue;
    QuicDuration duration = backoff;
    // RFC 9002 skips 1-RTT until confirmation; we arm it without the peer's ACK delay,
    // so a lost HANDSHAKE_DONE cannot leave 1-RTT data unprobed.
    if (s == PacketSpace::Application && handshake_confirmed_) {
      // The peer may hold back an ACK this long on purpose, so the wait is added and doubled along
      // with the base. With a base of 100 ms, a delay of 25 ms and a count of 2, the total is 400
      // + 100 = 500 ms. The 25 ms default applies while the peer's parameters are unknown.
      const auto max_ack_delay =
          std::chrono::milliseconds(peer_params_ ? peer_params_->max_ack_delay_ms : 25);
      duration += max_ack_delay * (1 << pto_count_);
    }
    const QuicTime t = st.sent.last_ack_eliciting_time() + duration;
    if (!earliest || t < earliest->first) earliest = std::pair{t, s};
  }
  return earliest;
}

// Handles the space with the earliest deadline. If another space is due too, its loss time still
// stands and loss_deadline returns it next. With no deadline set, the call does nothing.
void Connection::on_loss_timeout(QuicTime now) {
  auto loss = loss_deadline();
  if (!loss) return;
  on_packets_lost(now, loss->second, space(loss->second).sent.detect_lost(now, rtt_));
}

}  // namespace kuvo_quic
