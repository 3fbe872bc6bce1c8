// Segments arriving for a TCP connection: the handshake from listen, the state machine,
// acknowledgements and loss detection, data in order and out of order.
#include "kuvo-tun/tcpip/tcp_socket.h"

#include <algorithm>

namespace kuvo_tun::tcpip {

namespace {

using namespace tcp_flags;

// A peer MSS below this is not honoured: tiny segments would only multiply
// per-packet work (the kernel's floor is 48 for the same reason).
constexpr std::uint16_t kMinMss = 64;

// More duplicate ACKs than this between two emits tell the sender nothing new.
constexpr std::uint8_t kMaxDupAcksOwed = 8;

std::uint8_t window_scale_for(std::size_t capacity) {
  std::uint8_t shift = 0;
  while (shift < kMaxWindowScale && (capacity >> shift) > kMaxWindowField) ++shift;
  return shift;
}

}  // namespace

// --- incoming segments -------------------------------------------------------

ProcessResult TcpSocket::process_listen(Instant now, const TcpRepr& seg, const SegmentContext& ctx) {
  if (seg.has(kRst)) return ProcessResult::Accepted;  // a reset is never answered
  if (seg.has(kAck)) return ProcessResult::Reset;
  if (!seg.has(kSyn)) return ProcessResult::Accepted;

  c_.irs = seg.seq;
  c_.rcv_nxt = seg.seq + 1;
  c_.rcv_adv = c_.rcv_nxt;
  c_.iss = SeqNumber(ctx.iss);
  c_.snd_una = c_.iss;
  c_.snd_nxt = c_.iss;
  c_.snd_max = c_.iss;
  c_.rcv_mss = ctx.local_mss;
  const std::uint16_t peer_mss = seg.mss.value_or(c_.local.ip.is_v4() ? kDefaultMssV4 : kDefaultMssV6);
  c_.snd_mss = std::max(kMinMss, std::min(peer_mss, ctx.local_mss));
  if (seg.window_scale) {
    peer_window_scale_ = true;
    c_.snd_wscale = *seg.window_scale;
    c_.rcv_wscale = window_scale_for(rx_.capacity());
  } else {
    peer_window_scale_ = false;
    c_.snd_wscale = 0;
    c_.rcv_wscale = 0;
  }
  c_.snd_wnd = seg.window;  // unscaled in a SYN
  c_.max_snd_wnd = c_.snd_wnd;
  c_.snd_wl1 = seg.seq;
  c_.snd_wl2 = c_.iss;
  c_.state = TcpState::SynReceived;
  c_.synack_owed = true;
  c_.last_rx = now;
  c_.backoff = 0;
  c_.cc.reset(c_.snd_mss, c_.iss);
  // Data or FIN on a SYN is not taken: the peer sends it again after the handshake.
  return ProcessResult::Accepted;
}

ProcessResult TcpSocket::process(Instant now, const TcpRepr& seg, const SegmentContext& ctx) {
  touched_ = true;
  if (c_.state == TcpState::Closed) return ProcessResult::Reset;
  if (c_.state == TcpState::Listen) return process_listen(now, seg, ctx);

  // Any segment from the peer, even one outside the window (the kernel's keep-alive
  // probe), shows that it is alive.
  c_.last_rx = now;

  if (c_.state == TcpState::SynReceived && seg.has(kSyn) && !seg.has(kAck) && !seg.has(kRst) &&
      seg.seq == c_.irs) {
    c_.synack_owed = true;  // our SYN-ACK was lost: the peer repeated its SYN
    return ProcessResult::Accepted;
  }
  if (c_.state == TcpState::TimeWait && seg.has(kFin) && !seg.has(kRst)) {
    c_.time_wait_at = now + kTimeWaitDuration;  // a repeated FIN restarts TIME-WAIT
  }

  // RFC 9293 §3.10.7.4, first check: is the segment in the window?
  const std::uint32_t wnd = receive_window();
  const SeqNumber seq = seg.seq;
  const std::uint32_t len = seg.seq_len();
  bool acceptable;
  if (len == 0) {
    acceptable = wnd == 0 ? seq == c_.rcv_nxt : (seq >= c_.rcv_nxt && seq < c_.rcv_nxt + wnd);
  } else {
    // With a zero window a segment at rcv_nxt is still taken for its ACK (its data
    // is trimmed away below), as RFC 9293 asks.
    const bool start_in = seq >= c_.rcv_nxt && seq < c_.rcv_nxt + std::max<std::uint32_t>(wnd, 1);
    const SeqNumber last = seq + (len - 1);
    const bool end_in = wnd > 0 && last >= c_.rcv_nxt && last < c_.rcv_nxt + wnd;
    acceptable = start_in || end_in;
  }

  if (seg.has(kRst)) {
    // RFC 5961 §3: only an exact match resets; an in-window reset gets a challenge
    // ACK, to which the peer answers with an exact one.
    if (seq == c_.rcv_nxt) {
      become_closed();
    } else if (acceptable) {
      owe_ack(now, true);
    }
    return ProcessResult::Accepted;
  }
  if (!acceptable) {
    owe_ack(now, true);
    return ProcessResult::Accepted;
  }
  if (seg.has(kSyn)) {
    owe_ack(now, true);  // RFC 5961 §4: a SYN in the window gets a challenge ACK
    return ProcessResult::Accepted;
  }

  // Trim to the window: drop what was already received and what does not fit.
  std::span<const std::uint8_t> payload = seg.payload;
  bool fin = seg.has(kFin);
  SeqNumber s = seq;
  if (s < c_.rcv_nxt) {
    const std::uint32_t dup = c_.rcv_nxt.since(s);
    if (dup > payload.size()) fin = false;
    payload = payload.subspan(std::min<std::size_t>(dup, payload.size()));
    s = c_.rcv_nxt;
    owe_ack(now, true);
  }
  const SeqNumber right = c_.rcv_nxt + wnd;
  if (s + static_cast<std::uint32_t>(payload.size()) > right) {
    payload = payload.first(right > s ? right.since(s) : 0);
    fin = false;
    owe_ack(now, true);
  }

  if (!seg.has(kAck)) return ProcessResult::Accepted;
  if (c_.state == TcpState::SynReceived) {
    if (!(seg.ack > c_.snd_una && seg.ack <= c_.snd_max)) return ProcessResult::Reset;
    c_.state = c_.fin_queued ? TcpState::FinWait1 : TcpState::Established;
    c_.snd_una = seg.ack;
    c_.snd_nxt = seq_max(c_.snd_nxt, c_.snd_una);
    c_.snd_wnd = std::uint32_t{seg.window} << c_.snd_wscale;
    c_.max_snd_wnd = std::max(c_.max_snd_wnd, c_.snd_wnd);
    c_.snd_wl1 = seg.seq;
    c_.snd_wl2 = seg.ack;
    if (c_.rtt_seq && c_.backoff == 0) c_.rtt.sample(now - c_.rtt_start);
    c_.rtt_seq.reset();
    c_.backoff = 0;
    c_.rto_at.reset();
    c_.cc.reset(c_.snd_mss, c_.iss);
    c_.cc.set_slow_start_limit(slow_start_limit());
  } else if (!process_ack(now, seg)) {
    return ProcessResult::Accepted;
  }

  switch (c_.state) {
    case TcpState::Established:
    case TcpState::FinWait1:
    case TcpState::FinWait2: process_data(now, s, payload, fin); break;
    default: break;  // after the peer's FIN nothing more is taken
  }
  return ProcessResult::Accepted;
}

bool TcpSocket::process_ack(Instant now, const TcpRepr& seg) {
  const SeqNumber ack = seg.ack;
  if (ack > c_.snd_max) {
    owe_ack(now, true);  // acknowledges something never sent
    return false;
  }
  // RFC 5961 §5: an ACK far below SND.UNA is a blind injection attempt.
  const std::uint32_t allowance = std::max(c_.max_snd_wnd, kMaxWindowField);
  if (ack < c_.snd_una - allowance) {
    owe_ack(now, true);
    return false;
  }
  const std::uint32_t new_wnd = std::uint32_t{seg.window} << c_.snd_wscale;

  if (ack > c_.snd_una) {
    const std::uint32_t acked = ack.since(c_.snd_una);
    const bool fin_outstanding =
        c_.fin_queued &&
        (c_.state == TcpState::FinWait1 || c_.state == TcpState::Closing || c_.state == TcpState::LastAck);
    const bool fin_acked = fin_outstanding && ack == data_end() + 1;
    const std::uint32_t data_acked = acked - (fin_acked ? 1 : 0);
    tx_.consume(data_acked);
    c_.snd_una = ack;
    c_.snd_nxt = seq_max(c_.snd_nxt, c_.snd_una);
    if (c_.rtt_seq && ack >= *c_.rtt_seq) {
      c_.rtt.sample(now - c_.rtt_start);
      c_.rtt_seq.reset();
    }
    c_.backoff = 0;
    c_.persist_backoff = 0;
    if (c_.cc.on_ack(ack, data_acked, flight())) c_.retransmit_owed = true;
    if (flight() > 0) {
      c_.rto_at = now + c_.rtt.rto();  // RFC 6298 §5.3
    } else {
      c_.rto_at.reset();
    }
    if (fin_acked) {
      switch (c_.state) {
        case TcpState::FinWait1: c_.state = TcpState::FinWait2; break;
        case TcpState::Closing: enter_time_wait(now); break;
        case TcpState::LastAck: become_closed(); return false;
        default: break;
      }
    }
  } else if (ack == c_.snd_una && seg.payload.empty() && !seg.has(kFin) && new_wnd == c_.snd_wnd &&
             flight() > 0) {
    // Early retransmit (RFC 5827): with fewer than four segments outstanding and
    // nothing new to send, fewer than three duplicates can ever arrive.
    std::uint32_t threshold = kDupAckThreshold;
    const std::uint32_t unit = segment_cap();
    const std::uint32_t outstanding = (flight() + unit - 1) / unit;
    if (outstanding < kDupAckThreshold + 1 && !next_data_len())
      threshold = std::max<std::uint32_t>(outstanding - 1, 1);
    if (c_.cc.on_duplicate_ack(c_.snd_una, c_.snd_max, flight(), threshold)) {
      ++c_.fast_retransmits;
      c_.retransmit_owed = true;
      c_.rtt_seq.reset();  // Karn: the retransmitted segment is never timed
    }
  }

  // Window update (RFC 9293 §3.10.7.4): only from a segment newer than the last one.
  if (c_.snd_wl1 < seg.seq || (c_.snd_wl1 == seg.seq && c_.snd_wl2 <= ack)) {
    c_.snd_wnd = new_wnd;
    c_.snd_wl1 = seg.seq;
    c_.snd_wl2 = ack;
    c_.max_snd_wnd = std::max(c_.max_snd_wnd, new_wnd);
    if (new_wnd > 0) {
      c_.persist_at.reset();
      c_.persist_backoff = 0;
    }
  }
  return true;
}

void TcpSocket::process_data(Instant now, SeqNumber s, std::span<const std::uint8_t> payload, bool fin) {
  if (!payload.empty()) {
    if (s == c_.rcv_nxt) {
      const std::size_t n = rx_.write_at(rx_.len(), payload);
      rx_.commit(n);
      c_.rcv_nxt += static_cast<std::uint32_t>(n);
      const bool had_gap = c_.ooo_count > 0;
      c_.dup_acks_owed = 0;  // the ACK moves on: older duplicates would not be duplicates
      // Pull in parked ranges that now touch the in-order data.
      bool merged = true;
      while (merged) {
        merged = false;
        for (std::uint8_t i = 0; i < c_.ooo_count; ++i) {
          const SeqRange r = c_.ooo[i];
          if (r.start <= c_.rcv_nxt) {
            if (r.end > c_.rcv_nxt) {
              rx_.commit(r.end.since(c_.rcv_nxt));
              c_.rcv_nxt = r.end;
            }
            c_.ooo[i] = c_.ooo[--c_.ooo_count];
            merged = true;
            break;
          }
        }
      }
      // A filled gap is acknowledged at once so that the sender leaves recovery.
      owe_ack(now, had_gap);
    } else {
      park_out_of_order(s, payload);
      // An immediate duplicate ACK for every out-of-order segment (RFC 5681 §4.2).
      if (c_.dup_acks_owed < kMaxDupAcksOwed) ++c_.dup_acks_owed;
    }
  }
  if (fin) {
    const SeqNumber fin_seq = s + static_cast<std::uint32_t>(payload.size());
    if (fin_seq > c_.rcv_nxt) {
      c_.ooo_fin = fin_seq;
      owe_ack(now, true);
    } else if (fin_seq == c_.rcv_nxt) {
      c_.ooo_fin = fin_seq;
    }
  }
  if (c_.ooo_fin && *c_.ooo_fin == c_.rcv_nxt) {
    c_.ooo_fin.reset();
    c_.rcv_nxt += 1;
    owe_ack(now, true);
    switch (c_.state) {
      case TcpState::Established: c_.state = TcpState::CloseWait; break;
      case TcpState::FinWait1: c_.state = TcpState::Closing; break;
      case TcpState::FinWait2: enter_time_wait(now); break;
      default: break;
    }
  }
}

void TcpSocket::park_out_of_order(SeqNumber s, std::span<const std::uint8_t> payload) {
  const std::size_t offset = rx_.len() + s.since(c_.rcv_nxt);
  rx_.write_at(offset, payload);
  SeqRange add{s, s + static_cast<std::uint32_t>(payload.size())};
  for (std::uint8_t i = 0; i < c_.ooo_count;) {
    const SeqRange r = c_.ooo[i];
    if (r.start <= add.end && add.start <= r.end) {
      add.start = seq_min(add.start, r.start);
      add.end = seq_max(add.end, r.end);
      c_.ooo[i] = c_.ooo[--c_.ooo_count];
    } else {
      ++i;
    }
  }
  // No free range: the bytes stay unrecorded and the sender repeats them.
  if (c_.ooo_count < kMaxOutOfOrderRanges) c_.ooo[c_.ooo_count++] = add;
}

void TcpSocket::owe_ack(Instant now, bool immediately) {
  if (immediately || !ack_delay_) {
    c_.ack_owed = true;
    return;
  }
  // Delayed ACK (RFC 5681 §4.2): at least every second full segment, else after
  // the delay.
  if (++c_.unacked_segments >= 2) {
    c_.ack_owed = true;
  } else if (!c_.ack_at) {
    c_.ack_at = now + *ack_delay_;
  }
}

void TcpSocket::enter_time_wait(Instant now) {
  c_.state = TcpState::TimeWait;
  c_.time_wait_at = now + kTimeWaitDuration;
  c_.rto_at.reset();
  c_.persist_at.reset();
}

}  // namespace kuvo_tun::tcpip
