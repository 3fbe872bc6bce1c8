// A TCP connection's state: what it may send and receive now, and the application's side
// of its buffers (open, close, abort). Segments in: tcp_socket_receive.cpp; timers and
// segments out: tcp_socket_send.cpp.
#include "kuvo-tun/tcpip/tcp_socket.h"

#include <algorithm>

namespace kuvo_tun::tcpip {

namespace {

using namespace tcp_flags;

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

}  // namespace kuvo_tun::tcpip
