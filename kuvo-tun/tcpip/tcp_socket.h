#pragma once
// One TCP connection of the stack: the state machine of RFC 9293 for a passive
// open, with RFC 6298 retransmission, NewReno congestion control, RFC 7323 window
// scaling, zero-window probes, keep-alive and an idle timeout. Sans-I/O: segments
// come in through process(), go out through dispatch(), and poll_at() says when
// the socket next needs to run. The Interface (interface.h) wraps these.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "kuvo-common/ip_addr.h"
#include "kuvo-tun/tcpip/ring_buffer.h"
#include "kuvo-tun/tcpip/tcp_conn_state.h"
#include "kuvo-tun/tcpip/tcp_segment.h"
#include "kuvo-tun/tcpip/time.h"

namespace kuvo_tun::tcpip {

using namespace std::chrono_literals;

// RFC 6298 back-off gives up after this many expiries in a row (the Linux default
// tcp_retries2 is 15 too); the socket then resets the peer and closes.
inline constexpr std::uint8_t kMaxRetransmissions = 15;
// TIME-WAIT may be short here: the peer is a local kernel behind a TUN device, so
// no segment of this connection can linger in a network for 2·MSL.
inline constexpr Duration kTimeWaitDuration = 2s;
// Persist back-off never waits longer than this between zero-window probes.
inline constexpr Duration kMaxPersistInterval = 60s;
// With delayed ACK on, an ACK waits at most this long (RFC 9293 §3.8.6.3 < 0.5 s).
inline constexpr Duration kDefaultAckDelay = 40ms;
// RFC 9293 §3.7.1 defaults when the SYN carries no MSS option.
inline constexpr std::uint16_t kDefaultMssV4 = 536;
inline constexpr std::uint16_t kDefaultMssV6 = 1220;
// Largest window field value.
inline constexpr std::uint32_t kMaxWindowField = 0xffff;

// What the socket wants sent: a header plus a piece of the send ring.
struct OutSegment {
  TcpRepr repr;                    // payload left empty
  std::size_t payload_offset = 0;  // from the send ring's head (= snd_una)
  std::size_t payload_len = 0;
};

// What the Interface supplies with each incoming segment.
struct SegmentContext {
  std::uint32_t iss = 0;        // a fresh random initial sequence number, used for a SYN in Listen
  std::uint16_t local_mss = 0;  // MTU minus the IP and TCP headers
};

enum class ProcessResult : std::uint8_t {
  Accepted,
  // The segment is not acceptable in this state and gets a reset as if no socket
  // existed (an ACK to a listener, a bad ACK in SynReceived).
  Reset,
};

class TcpSocket {
 public:
  // The two blocks are the receive and send rings; the caller keeps them alive for
  // the socket's lifetime.
  TcpSocket(std::span<std::uint8_t> rx_storage, std::span<std::uint8_t> tx_storage);

  // Switches. Idle timeout: nothing received for this long closes the socket with a
  // reset. Keep-alive: an idle socket probes the peer this often. ACK delay: off
  // (nullopt) means every segment with data or FIN is acknowledged at once.
  void set_timeout(std::optional<Duration> timeout) {
    timeout_ = timeout;
    touched_ = true;
  }
  void set_keep_alive(std::optional<Duration> interval) {
    keep_alive_ = interval;
    touched_ = true;
  }
  void set_ack_delay(std::optional<Duration> delay) {
    ack_delay_ = delay;
    touched_ = true;
  }
  void set_nagle_enabled(bool on) {
    nagle_ = on;
    touched_ = true;
  }
  // Largest payload of one emitted segment when the device splits segments for us
  // (segmentation offload); 0, or anything up to the MSS, keeps MSS-sized segments.
  // Windows, congestion control and retransmission still count in MSS units.
  void set_segment_limit(std::size_t bytes);
  std::size_t segment_limit() const { return segment_limit_; }
  std::optional<Duration> timeout() const { return timeout_; }
  std::optional<Duration> keep_alive() const { return keep_alive_; }

  TcpState state() const { return c_.state; }
  const TcpConnState& conn() const { return c_; }
  std::string describe() const { return c_.to_string(); }
  const kuvo_common::SocketAddr& local_endpoint() const { return c_.local; }
  const kuvo_common::SocketAddr& remote_endpoint() const { return c_.remote; }

  // Send side: data can be queued in Established and CloseWait until close().
  bool may_send() const;
  std::size_t send_capacity() const { return tx_.capacity(); }
  std::size_t send_queue() const { return tx_.len(); }
  std::size_t send_slice(std::span<const std::uint8_t> data);
  RingRegions send_free_regions();
  void send_commit(std::size_t n);

  // Receive side: reading frees space, and a window update goes out once at least
  // one segment or half the buffer has been freed.
  std::size_t recv_capacity() const { return rx_.capacity(); }
  std::size_t recv_queue() const { return rx_.len(); }
  std::size_t recv_slice(std::span<std::uint8_t> out);
  RingRegions recv_regions();
  void recv_consume(std::size_t n);

  // Established → FinWait1, CloseWait → LastAck (the FIN follows queued data);
  // SynReceived sends its FIN once established; Listen → Closed.
  void close();
  // Closed at once; nothing is sent for it.
  void abort();

  // --- used by the Interface ---
  void listen(const kuvo_common::SocketAddr& local, const kuvo_common::SocketAddr& remote);
  ProcessResult process(Instant now, const TcpRepr& seg, const SegmentContext& ctx);
  // The next segment due now, if any; runs expired timers first.
  std::optional<OutSegment> dispatch(Instant now);
  // When dispatch() next has something to do: `now` when a segment is owed now,
  // nullopt when nothing is scheduled.
  std::optional<Instant> poll_at(Instant now) const;
  // Whether anything that can change poll_at() happened since clear_touched(): every
  // call that may change the socket's state sets it. While it stays clear, the
  // instant poll_at() gave stays right, so the Interface passes the socket over until
  // that instant comes.
  bool touched() const { return touched_; }
  void clear_touched() { touched_ = false; }
  // Copies payload bytes of an OutSegment.
  std::size_t copy_payload(std::size_t offset, std::span<std::uint8_t> out) const {
    return tx_.read_at(offset, out);
  }

 private:
  bool synchronized() const;
  bool send_open() const;
  std::uint32_t flight() const { return c_.snd_nxt.since(c_.snd_una); }
  SeqNumber data_end() const { return c_.snd_una + static_cast<std::uint32_t>(tx_.len()); }
  std::uint32_t unsent() const;
  bool fin_sent() const;
  std::uint32_t receive_window() const;
  std::uint16_t window_field() const;
  std::optional<std::size_t> next_data_len() const;
  std::uint32_t segment_cap() const;
  std::uint32_t slow_start_limit() const;
  bool persist_needed() const;
  std::optional<Instant> keep_alive_due() const;
  std::optional<Instant> idle_deadline() const;

  ProcessResult process_listen(Instant now, const TcpRepr& seg, const SegmentContext& ctx);
  bool process_ack(Instant now, const TcpRepr& seg);
  void process_data(Instant now, SeqNumber seq, std::span<const std::uint8_t> payload, bool fin);
  void deliver_fin();
  void park_out_of_order(SeqNumber seq, std::span<const std::uint8_t> payload);
  void owe_ack(Instant now, bool immediately);
  void enter_time_wait(Instant now);
  void become_closed();
  void check_window_update();

  void run_timers(Instant now);
  void on_retransmit_timeout(Instant now);
  OutSegment make_segment(std::uint8_t flags, SeqNumber seq);
  OutSegment send_data(Instant now, SeqNumber seq, std::size_t len, bool retransmission);
  void note_sent(Instant now, SeqNumber end);

  TcpConnState c_;
  RingBuffer rx_;
  RingBuffer tx_;
  std::optional<Duration> timeout_;
  std::optional<Duration> keep_alive_;
  std::optional<Duration> ack_delay_;
  bool nagle_ = false;
  std::size_t segment_limit_ = 0;
  bool peer_window_scale_ = false;
  bool window_update_owed_ = false;
  bool touched_ = true;
};

}  // namespace kuvo_tun::tcpip
