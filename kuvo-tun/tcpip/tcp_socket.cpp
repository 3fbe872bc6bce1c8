#include "kuvo-tun/tcpip/tcp_socket.h"

#include <algorithm>

namespace kuvo_tun::tcpip {

namespace {

using namespace tcp_flags;

// A peer MSS below this is not honoured: tiny segments would only multiply
// per-packet work (the kernel's floor is 48 for the same reason).
constexpr std::uint16_t kMinMss = 64;
// Persist back-off stops doubling after this many probes (the interval cap is reached
// long before).
constexpr std::uint8_t kMaxPersistBackoff = 16;
// More duplicate ACKs than this between two emits tell the sender nothing new.
constexpr std::uint8_t kMaxDupAcksOwed = 8;
// A large segment is at most a fraction of what may be outstanding, so that after a
// loss other segments follow to draw duplicate ACKs (the kernel acknowledges each
// large segment once, not each MSS in it). Half while the connection has lost
// nothing: every segment costs the peer a device write and an ACK, and through the
// packet path's 128 KiB send ring a quarter would mean 32 KiB segments and a third
// less download rate; early retransmit acts on the one duplicate the second segment
// draws. A quarter once it has lost something, where three duplicates recover a loss
// faster than timeouts do.
constexpr std::uint32_t kSegmentsPerWindow = 2;
constexpr std::uint32_t kSegmentsPerWindowAfterLoss = 4;

std::uint8_t window_scale_for(std::size_t capacity) {
  std::uint8_t shift = 0;
  while (shift < kMaxWindowScale && (capacity >> shift) > kMaxWindowField) ++shift;
  return shift;
}

Duration backed_off(Duration base, std::uint8_t exponent, Duration cap) {
  Duration d = base;
  for (std::uint8_t i = 0; i < exponent && d < cap; ++i) d *= 2;
  return std::min(d, cap);
}

}  // namespace

TcpSocket::TcpSocket(std::span<std::uint8_t> rx_storage, std::span<std::uint8_t> tx_storage)
    : rx_(rx_storage), tx_(tx_storage) {}

// --- queries ---------------------------------------------------------------

bool TcpSocket::synchronized() const {
  switch (c_.state) {
    case TcpState::Closed:
    case TcpState::Listen:
    case TcpState::SynReceived: return false;
    default: return true;
  }
}

// States in which our data (and then our FIN) may still go out.
bool TcpSocket::send_open() const {
  switch (c_.state) {
    case TcpState::Established:
    case TcpState::CloseWait:
    case TcpState::FinWait1:
    case TcpState::Closing:
    case TcpState::LastAck: return true;
    default: return false;
  }
}

bool TcpSocket::may_send() const {
  return (c_.state == TcpState::Established || c_.state == TcpState::CloseWait) && !c_.fin_queued;
}

std::uint32_t TcpSocket::unsent() const {
  const SeqNumber end = data_end();
  return c_.snd_nxt < end ? end.since(c_.snd_nxt) : 0;
}

// Our FIN is due (first time or after a timeout rewound snd_nxt).
bool TcpSocket::fin_sent() const {
  return c_.fin_queued && send_open() && c_.state != TcpState::Established &&
         c_.state != TcpState::CloseWait && c_.snd_nxt > data_end();
}

std::uint32_t TcpSocket::receive_window() const {
  const std::uint64_t cap = std::uint64_t{kMaxWindowField} << c_.rcv_wscale;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(rx_.free(), cap));
}

std::uint16_t TcpSocket::window_field() const {
  if (c_.state == TcpState::SynReceived) {
    // The window of a SYN segment is never scaled (RFC 7323 §2.2).
    return static_cast<std::uint16_t>(std::min<std::size_t>(rx_.free(), kMaxWindowField));
  }
  return static_cast<std::uint16_t>(receive_window() >> c_.rcv_wscale);
}

void TcpSocket::set_segment_limit(std::size_t bytes) {
  touched_ = true;
  segment_limit_ = bytes;
  if (synchronized()) c_.cc.set_slow_start_limit(slow_start_limit());
}

std::uint32_t TcpSocket::slow_start_limit() const {
  return static_cast<std::uint32_t>(std::min<std::size_t>(segment_limit_, kMaxCwnd));
}

// The largest payload of one segment: the MSS, or with segmentation offload a whole
// number of MSS up to the limit and to a share of what may be outstanding.
std::uint32_t TcpSocket::segment_cap() const {
  const std::uint32_t mss = c_.snd_mss;
  if (segment_limit_ <= mss) return mss;
  const std::uint32_t outstanding_max =
      std::min({c_.max_snd_wnd, static_cast<std::uint32_t>(std::min<std::size_t>(tx_.capacity(), kMaxCwnd)),
                c_.cc.cwnd()});
  const bool lost_before = c_.cc.ssthresh() < kMaxCwnd;  // the first loss sets it
  const std::uint32_t share =
      outstanding_max / (lost_before ? kSegmentsPerWindowAfterLoss : kSegmentsPerWindow);
  const std::uint32_t cap = std::min(
      static_cast<std::uint32_t>(std::min<std::size_t>(segment_limit_, kMaxCwnd)), std::max(share, mss));
  return cap / mss * mss;
}

std::optional<std::size_t> TcpSocket::next_data_len() const {
  if (!send_open()) return std::nullopt;
  const std::uint32_t u = unsent();
  if (u == 0) return std::nullopt;
  const std::uint32_t wnd = std::min(c_.snd_wnd, c_.cc.cwnd() + c_.cc.limited_transmit_room());
  const std::uint32_t f = flight();
  if (wnd <= f) return std::nullopt;
  std::uint32_t len = std::min({u, segment_cap(), wnd - f});
  if (len < c_.snd_mss && len < u && f > 0) {
    // Sender-side silly window avoidance (RFC 9293 §3.8.6.2.1): a window-limited
    // runt waits for the ACKs that are on their way.
    return std::nullopt;
  }
  if (nagle_ && len < c_.snd_mss && f > 0) return std::nullopt;
  // A large segment ends on an MSS boundary: the device cuts it into full segments
  // and leaves a runt only at the end of the data.
  if (len > c_.snd_mss && len < u) len -= len % c_.snd_mss;
  return len;
}

bool TcpSocket::persist_needed() const {
  return send_open() && c_.snd_wnd == 0 && unsent() > 0 && flight() == 0;
}

std::optional<Instant> TcpSocket::keep_alive_due() const {
  if (!keep_alive_) return std::nullopt;
  if (c_.state != TcpState::Established && c_.state != TcpState::CloseWait &&
      c_.state != TcpState::FinWait2) {
    return std::nullopt;
  }
  if (flight() > 0) return std::nullopt;  // the retransmission timer is watching the peer
  Instant base = c_.last_rx;
  if (c_.last_keep_alive && *c_.last_keep_alive > base) base = *c_.last_keep_alive;
  return base + *keep_alive_;
}

std::optional<Instant> TcpSocket::idle_deadline() const {
  if (!timeout_) return std::nullopt;
  switch (c_.state) {
    case TcpState::Closed:
    case TcpState::Listen:
    case TcpState::TimeWait: return std::nullopt;
    default: return c_.last_rx + *timeout_;
  }
}

std::optional<Instant> TcpSocket::poll_at(Instant now) const {
  if (c_.state == TcpState::Closed) return c_.rst_owed ? std::optional(now) : std::nullopt;
  if (c_.state == TcpState::Listen) return std::nullopt;
  if (c_.synack_owed || c_.ack_owed || c_.dup_acks_owed > 0 || c_.retransmit_owed || c_.probe_owed ||
      c_.keep_alive_owed || window_update_owed_) {
    return now;
  }
  if (next_data_len()) return now;
  const bool fin_due = c_.fin_queued && send_open() && c_.state != TcpState::Established &&
                       c_.state != TcpState::CloseWait && c_.snd_nxt == data_end();
  if (fin_due) return now;
  if (persist_needed() && !c_.persist_at) return now;  // dispatch arms it

  std::optional<Instant> at;
  auto take = [&at](std::optional<Instant> t) {
    if (t && (!at || *t < *at)) at = t;
  };
  take(c_.rto_at);
  if (persist_needed()) take(c_.persist_at);
  take(c_.time_wait_at);
  take(c_.ack_at);
  take(keep_alive_due());
  take(idle_deadline());
  if (at && *at < now) return now;
  return at;
}

// --- application side --------------------------------------------------------

std::size_t TcpSocket::send_slice(std::span<const std::uint8_t> data) {
  touched_ = true;
  if (!may_send()) return 0;
  return tx_.enqueue(data);
}

// Handing out the regions changes nothing: the bytes count once committed.
RingRegions TcpSocket::send_free_regions() {
  if (!may_send()) return {};
  return tx_.free_regions();
}

void TcpSocket::send_commit(std::size_t n) {
  touched_ = true;
  if (may_send()) tx_.commit(n);
}

std::size_t TcpSocket::recv_slice(std::span<std::uint8_t> out) {
  touched_ = true;
  const std::size_t n = rx_.dequeue(out);
  if (n > 0) check_window_update();
  return n;
}

RingRegions TcpSocket::recv_regions() {
  auto r = rx_.data_regions();
  return r;
}

void TcpSocket::recv_consume(std::size_t n) {
  touched_ = true;
  rx_.consume(n);
  if (n > 0) check_window_update();
}

void TcpSocket::check_window_update() {
  if (c_.state != TcpState::Established && c_.state != TcpState::FinWait1 && c_.state != TcpState::FinWait2) {
    return;
  }
  // RFC 9293 §3.8.6.2.2: announce a larger window once the right edge moves by at
  // least min(half the buffer, one segment).
  const SeqNumber edge = c_.rcv_nxt + (std::uint32_t{window_field()} << c_.rcv_wscale);
  const std::uint32_t threshold =
      std::min<std::uint32_t>(static_cast<std::uint32_t>(rx_.capacity() / 2), c_.snd_mss);
  if (edge > c_.rcv_adv && edge.since(c_.rcv_adv) >= threshold) window_update_owed_ = true;
}

void TcpSocket::close() {
  touched_ = true;
  switch (c_.state) {
    case TcpState::Closed:
    case TcpState::Listen: become_closed(); break;
    case TcpState::SynReceived: c_.fin_queued = true; break;
    case TcpState::Established:
      c_.fin_queued = true;
      c_.state = TcpState::FinWait1;
      break;
    case TcpState::CloseWait:
      c_.fin_queued = true;
      c_.state = TcpState::LastAck;
      break;
    default: break;
  }
}

void TcpSocket::abort() {
  touched_ = true;
  become_closed();
}

void TcpSocket::listen(const kuvo_common::SocketAddr& local, const kuvo_common::SocketAddr& remote) {
  touched_ = true;
  c_ = TcpConnState{};
  c_.local = local;
  c_.remote = remote;
  c_.state = TcpState::Listen;
}

void TcpSocket::become_closed() {
  const auto local = c_.local;
  const auto remote = c_.remote;
  const auto keep = c_;  // sequence numbers stay readable for a final reset
  c_ = TcpConnState{};
  c_.local = local;
  c_.remote = remote;
  c_.iss = keep.iss;
  c_.snd_una = keep.snd_una;
  c_.snd_nxt = keep.snd_nxt;
  c_.snd_max = keep.snd_max;
  c_.irs = keep.irs;
  c_.rcv_nxt = keep.rcv_nxt;
  c_.last_rx = keep.last_rx;
  c_.state = TcpState::Closed;
  window_update_owed_ = false;
}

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
