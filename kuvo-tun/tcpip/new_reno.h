#pragma once
// Congestion control: slow start and congestion avoidance (RFC 5681) with NewReno
// fast recovery (RFC 6582). It keeps 512 sockets from bursting their whole send
// buffers into the TUN queue and backs off when the path drops packets.
#include <algorithm>
#include <cstdint>

#include "kuvo-tun/tcpip/seq_number.h"

namespace kuvo_tun::tcpip {

// RFC 5681 §3.1: three duplicate ACKs signal a loss.
inline constexpr std::uint32_t kDupAckThreshold = 3;
// RFC 3042: limited transmit sends one new segment on each of the first two.
inline constexpr std::uint32_t kLimitedTransmitSegments = 2;
// RFC 3465: slow start may grow by up to 2·SMSS per ACK (the Linux peer ACKs every
// second segment, so 1·SMSS would halve the growth rate).
inline constexpr std::uint32_t kSlowStartLimitSegments = 2;
// Upper bound of the window so its arithmetic can never overflow.
inline constexpr std::uint32_t kMaxCwnd = 1u << 30;

class NewReno {
 public:
  // A fresh connection whose segment size is `mss` and initial sequence `iss`.
  void reset(std::uint32_t mss, SeqNumber iss);
  // How far one ACK may open the window in slow start; 2·SMSS unless set. A sender
  // whose segments the device splits gets one ACK per large segment and raises it
  // to that segment's size, or slow start would crawl.
  void set_slow_start_limit(std::uint32_t bytes) { slow_start_limit_ = bytes; }

  // A cumulative ACK advanced SND.UNA by `acked` bytes to `ack`; `flight` is what
  // remains outstanding. Returns true on a partial ACK during recovery, when the
  // next unacknowledged segment must be retransmitted at once.
  bool on_ack(SeqNumber ack, std::uint32_t acked, std::uint32_t flight);
  // A duplicate ACK. Returns true when it starts fast retransmit, which happens at
  // the `threshold`-th duplicate (3, or fewer for early retransmit).
  bool on_duplicate_ack(SeqNumber snd_una, SeqNumber snd_max, std::uint32_t flight,
                        std::uint32_t threshold = kDupAckThreshold);
  // Extra room for new data on the first two duplicate ACKs (limited transmit,
  // RFC 3042): each new segment can draw one more duplicate from the receiver.
  std::uint32_t limited_transmit_room() const {
    return in_recovery_ ? 0 : std::min(dup_acks_, kLimitedTransmitSegments) * mss_;
  }
  // The retransmission timer expired.
  void on_timeout(SeqNumber snd_max, std::uint32_t flight);

  std::uint32_t cwnd() const { return cwnd_; }
  std::uint32_t ssthresh() const { return ssthresh_; }
  bool in_recovery() const { return in_recovery_; }
  std::uint32_t dup_acks() const { return dup_acks_; }
  SeqNumber recover() const { return recover_; }

 private:
  std::uint32_t mss_ = 536;
  std::uint32_t cwnd_ = 0;
  std::uint32_t ssthresh_ = kMaxCwnd;
  std::uint32_t dup_acks_ = 0;
  std::uint32_t slow_start_limit_ = 0;  // 0: kSlowStartLimitSegments·SMSS
  std::uint32_t avoidance_bytes_ = 0;   // bytes acknowledged toward the next +SMSS
  bool in_recovery_ = false;
  SeqNumber recover_;
};

}  // namespace kuvo_tun::tcpip
