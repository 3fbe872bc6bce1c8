// A TCP connection's timers (retransmission, persist, keep-alive, delayed ACK) and the
// segments it sends.
#include "kuvo-tun/tcpip/tcp_socket.h"

#include <algorithm>

namespace kuvo_tun::tcpip {

namespace {

using namespace tcp_flags;

// Persist back-off stops doubling after this many probes (the interval cap is reached
// long before).
constexpr std::uint8_t kMaxPersistBackoff = 16;

Duration backed_off(Duration base, std::uint8_t exponent, Duration cap) {
  Duration d = base;
  for (std::uint8_t i = 0; i < exponent && d < cap; ++i) d *= 2;
  return std::min(d, cap);
}

}  // namespace

// --- timers and outgoing segments ---------------------------------------------

void TcpSocket::run_timers(Instant now) {
  if (c_.state == TcpState::Closed || c_.state == TcpState::Listen) return;
  if (c_.time_wait_at && now >= *c_.time_wait_at) {
    become_closed();
    return;
  }
  if (auto idle = idle_deadline(); idle && now >= *idle) {
    // Idle timeout: the peer has been silent for the whole timeout. The socket
    // closes with a reset, so that an application that is in fact still there
    // learns at once that the connection is gone instead of hanging on it.
    become_closed();
    c_.rst_owed = true;
    return;
  }
  if (c_.rto_at && now >= *c_.rto_at) {
    on_retransmit_timeout(now);
    if (c_.state == TcpState::Closed) return;
  }
  if (persist_needed()) {
    const Duration interval =
        backed_off(std::max(c_.rtt.rto(), kMinRto), c_.persist_backoff, kMaxPersistInterval);
    if (!c_.persist_at) {
      c_.persist_at = now + interval;
    } else if (now >= *c_.persist_at) {
      c_.probe_owed = true;
      if (c_.persist_backoff < kMaxPersistBackoff) ++c_.persist_backoff;
      c_.persist_at =
          now + backed_off(std::max(c_.rtt.rto(), kMinRto), c_.persist_backoff, kMaxPersistInterval);
    }
  } else {
    c_.persist_at.reset();
  }
  if (c_.ack_at && now >= *c_.ack_at) {
    c_.ack_owed = true;
    c_.ack_at.reset();
  }
  if (auto ka = keep_alive_due(); ka && now >= *ka) {
    c_.keep_alive_owed = true;
    c_.last_keep_alive = now;
  }
}

void TcpSocket::on_retransmit_timeout(Instant now) {
  (void)now;
  c_.rto_at.reset();
  if (c_.state == TcpState::SynReceived) {
    if (++c_.backoff > kMaxRetransmissions) {
      become_closed();
      c_.rst_owed = true;
      return;
    }
    c_.snd_nxt = c_.iss;
    c_.synack_owed = true;
    c_.rtt_seq.reset();
    return;
  }
  if (flight() == 0) return;
  if (c_.snd_wnd == 0 && tx_.len() > 0 && !fin_sent()) {
    // Data went into a window that has since closed: stop retransmitting it and let
    // the persist timer probe instead; a peer that answers probes is alive.
    c_.snd_nxt = c_.snd_una;
    return;
  }
  if (++c_.backoff > kMaxRetransmissions) {
    // Give up (RFC 9293 §3.8.3, R2): reset the peer and close.
    become_closed();
    c_.rst_owed = true;
    return;
  }
  ++c_.timeouts;
  c_.cc.on_timeout(c_.snd_max, flight());
  c_.snd_nxt = c_.snd_una;  // go back: resend from the first unacknowledged byte
  c_.rtt_seq.reset();
  c_.retransmit_owed = false;
}

OutSegment TcpSocket::make_segment(std::uint8_t flags, SeqNumber seq) {
  OutSegment out;
  out.repr.src_port = c_.local.port;
  out.repr.dst_port = c_.remote.port;
  out.repr.seq = seq;
  out.repr.flags = flags;
  if (flags & kAck) {
    out.repr.ack = c_.rcv_nxt;
    out.repr.window = window_field();
    const std::uint32_t shift = (flags & kSyn) ? 0 : c_.rcv_wscale;
    c_.rcv_adv = c_.rcv_nxt + (std::uint32_t{out.repr.window} << shift);
    c_.ack_owed = false;
    c_.ack_at.reset();
    c_.unacked_segments = 0;
    window_update_owed_ = false;
  }
  return out;
}

void TcpSocket::note_sent(Instant now, SeqNumber end) {
  c_.snd_max = seq_max(c_.snd_max, end);
  if (!c_.rto_at) c_.rto_at = now + backed_off(c_.rtt.rto(), c_.backoff, kMaxRto);
}

OutSegment TcpSocket::send_data(Instant now, SeqNumber seq, std::size_t len, bool retransmission) {
  std::uint8_t flags = kAck;
  SeqNumber end = seq + static_cast<std::uint32_t>(len);
  const bool fin_state =
      c_.state == TcpState::FinWait1 || c_.state == TcpState::Closing || c_.state == TcpState::LastAck;
  if (end == data_end()) {
    flags |= kPsh;
    if (c_.fin_queued && fin_state) {
      flags |= kFin;
      end += 1;
    }
  }
  OutSegment out = make_segment(flags, seq);
  out.payload_offset = seq.since(c_.snd_una);
  out.payload_len = len;
  if (!retransmission) {
    if (!c_.rtt_seq && seq >= c_.snd_max) {
      c_.rtt_seq = end;
      c_.rtt_start = now;
    }
    c_.snd_nxt = end;
  }
  note_sent(now, end);
  return out;
}

std::optional<OutSegment> TcpSocket::dispatch(Instant now) {
  touched_ = true;
  run_timers(now);
  if (c_.state == TcpState::Closed) {
    if (!c_.rst_owed) return std::nullopt;
    c_.rst_owed = false;
    OutSegment out = make_segment(kRst | kAck, c_.snd_nxt);
    out.repr.window = 0;
    return out;
  }
  if (c_.state == TcpState::Listen) return std::nullopt;

  if (c_.synack_owed) {
    c_.synack_owed = false;
    OutSegment out = make_segment(kSyn | kAck, c_.iss);
    out.repr.mss = c_.rcv_mss;
    if (peer_window_scale_) out.repr.window_scale = c_.rcv_wscale;
    c_.snd_nxt = c_.iss + 1;
    if (c_.backoff == 0) {
      c_.rtt_seq = c_.snd_nxt;
      c_.rtt_start = now;
    }
    note_sent(now, c_.snd_nxt);
    return out;
  }
  if (c_.state == TcpState::SynReceived) {
    // Nothing but the SYN-ACK (and ACKs) goes out before the handshake completes.
    if (c_.ack_owed) return make_segment(kAck, c_.snd_nxt);
    return std::nullopt;
  }

  if (c_.retransmit_owed) {
    c_.retransmit_owed = false;
    if (tx_.len() > 0) {
      std::size_t len = std::min<std::size_t>(tx_.len(), c_.snd_mss);
      if (segment_limit_ > c_.snd_mss) {
        // A lost large segment goes again as one, within what was sent and the
        // current segment size (which shrinks with the window after the loss).
        const std::size_t sent = std::min<std::size_t>(tx_.len(), c_.snd_max.since(c_.snd_una));
        std::size_t big = std::min<std::size_t>(sent, segment_cap());
        if (big > c_.snd_mss && big < tx_.len()) big -= big % c_.snd_mss;
        len = std::max(len, big);
      }
      return send_data(now, c_.snd_una, len, true);
    }
    if (fin_sent()) {
      OutSegment out = make_segment(kFin | kAck, c_.snd_una);
      note_sent(now, c_.snd_una + 1);
      return out;
    }
  }
  if (auto len = next_data_len()) return send_data(now, c_.snd_nxt, *len, false);
  const bool fin_due = c_.fin_queued && send_open() && c_.state != TcpState::Established &&
                       c_.state != TcpState::CloseWait && c_.snd_nxt == data_end();
  if (fin_due) {
    OutSegment out = make_segment(kFin | kAck, c_.snd_nxt);
    c_.snd_nxt += 1;
    note_sent(now, c_.snd_nxt);
    return out;
  }
  if (c_.probe_owed) {
    c_.probe_owed = false;
    if (unsent() > 0) {
      // One byte beyond the closed window (RFC 9293 §3.8.6.1). snd_nxt stays: the
      // byte counts as sent only once the peer acknowledges it.
      OutSegment out = make_segment(kAck, c_.snd_nxt);
      out.payload_offset = c_.snd_nxt.since(c_.snd_una);
      out.payload_len = 1;
      c_.snd_max = seq_max(c_.snd_max, c_.snd_nxt + 1);
      return out;
    }
  }
  if (c_.keep_alive_owed) {
    c_.keep_alive_owed = false;
    // RFC 9293 §3.8.4: a segment one below SND.NXT that the peer must answer.
    return make_segment(kAck, c_.snd_una - 1);
  }
  if (c_.ack_owed || window_update_owed_ || c_.dup_acks_owed > 0) {
    if (c_.dup_acks_owed > 0) --c_.dup_acks_owed;
    return make_segment(kAck, c_.snd_nxt);
  }
  return std::nullopt;
}

}  // namespace kuvo_tun::tcpip
