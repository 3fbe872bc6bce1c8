#pragma once
// Everything one connection knows, in one struct a reader can print. The socket
// (tcp_socket.h) owns one of these plus its two rings.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "kuvo-common/ip_addr.h"
#include "kuvo-tun/tcpip/new_reno.h"
#include "kuvo-tun/tcpip/rtt_estimator.h"
#include "kuvo-tun/tcpip/seq_number.h"
#include "kuvo-tun/tcpip/tcp_state.h"
#include "kuvo-tun/tcpip/time.h"

namespace kuvo_tun::tcpip {

// Out-of-order data parked in the receive ring: a few disjoint ranges, enough for
// the losses a TUN path sees; a segment that needs another range is dropped and
// retransmitted later.
inline constexpr std::size_t kMaxOutOfOrderRanges = 4;

struct SeqRange {
  SeqNumber start;
  SeqNumber end;  // one past the last byte
};

struct TcpConnState {
  TcpState state = TcpState::Closed;
  kuvo_common::SocketAddr local;   // the destination the application connected to
  kuvo_common::SocketAddr remote;  // the application's endpoint

  // Send side (RFC 9293 §3.3.1). The send ring's head is the byte at snd_una.
  SeqNumber iss;
  SeqNumber snd_una;
  SeqNumber snd_nxt;              // next to send; moves back to snd_una on a timeout
  SeqNumber snd_max;              // highest ever sent
  std::uint32_t snd_wnd = 0;      // peer's window, scaled
  std::uint32_t max_snd_wnd = 0;  // largest window the peer ever offered
  SeqNumber snd_wl1;
  SeqNumber snd_wl2;
  std::uint16_t snd_mss = 536;  // largest segment we send
  std::uint16_t rcv_mss = 536;  // the MSS we offered (MTU minus headers)
  std::uint8_t snd_wscale = 0;  // shift applied to the peer's window field
  std::uint8_t rcv_wscale = 0;  // shift applied to ours
  bool fin_queued = false;      // close() was called: FIN follows the data

  // Receive side.
  SeqNumber irs;
  SeqNumber rcv_nxt;
  SeqNumber rcv_adv;  // right edge of the last window we advertised
  std::array<SeqRange, kMaxOutOfOrderRanges> ooo{};
  std::uint8_t ooo_count = 0;
  std::optional<SeqNumber> ooo_fin;  // a FIN seen beyond a gap

  // Congestion and timing.
  NewReno cc;
  RttEstimator rtt;
  std::optional<SeqNumber> rtt_seq;  // the sample in flight ends here
  Instant rtt_start{};
  std::uint8_t backoff = 0;  // retransmission back-off exponent (= tries so far)
  std::uint8_t persist_backoff = 0;

  // Timers (absent: not running).
  std::optional<Instant> rto_at;
  std::optional<Instant> persist_at;
  std::optional<Instant> time_wait_at;
  std::optional<Instant> ack_at;
  Instant last_rx{};  // last segment from the peer (idle timeout, keep-alive)
  std::optional<Instant> last_keep_alive;

  // Segments owed to the peer.
  bool synack_owed = false;
  bool ack_owed = false;
  bool rst_owed = false;
  bool retransmit_owed = false;  // fast retransmit / partial ACK: resend at snd_una
  bool probe_owed = false;       // zero-window probe
  bool keep_alive_owed = false;
  std::uint8_t unacked_segments = 0;  // full segments received since our last ACK
  // Duplicate ACKs still to send: one per out-of-order segment, even when a whole
  // batch of them arrived before the next emit, so that the sender sees the three
  // duplicates its fast retransmit waits for.
  std::uint8_t dup_acks_owed = 0;

  // Counters for whoever prints the state.
  std::uint32_t timeouts = 0;
  std::uint32_t fast_retransmits = 0;

  std::string to_string() const;
};

}  // namespace kuvo_tun::tcpip
