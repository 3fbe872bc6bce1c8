#include "kuvo-tun/tcpip/new_reno.h"

#include <algorithm>

namespace kuvo_tun::tcpip {

namespace {

// RFC 5681 §3.1 initial window: min(4·SMSS, max(2·SMSS, 4380 bytes)).
std::uint32_t initial_window(std::uint32_t mss) { return std::min(4 * mss, std::max(2 * mss, 4380u)); }

}  // namespace

void NewReno::reset(std::uint32_t mss, SeqNumber iss) {
  mss_ = std::max<std::uint32_t>(mss, 1);
  cwnd_ = initial_window(mss_);
  ssthresh_ = kMaxCwnd;
  dup_acks_ = 0;
  avoidance_bytes_ = 0;
  in_recovery_ = false;
  recover_ = iss;
}

bool NewReno::on_ack(SeqNumber ack, std::uint32_t acked, std::uint32_t flight) {
  dup_acks_ = 0;
  if (in_recovery_) {
    if (ack >= recover_) {
      // Full acknowledgment (RFC 6582 §3.2 step 3, option 1 with the burst guard).
      in_recovery_ = false;
      cwnd_ = std::min(ssthresh_, std::max(flight, mss_) + mss_);
      return false;
    }
    // Partial acknowledgment: deflate by what was acked, add back one segment.
    cwnd_ = cwnd_ > acked ? cwnd_ - acked : mss_;
    if (acked >= mss_) cwnd_ += mss_;
    return true;
  }
  if (cwnd_ < ssthresh_) {
    const std::uint32_t limit = std::max(slow_start_limit_, kSlowStartLimitSegments * mss_);
    cwnd_ += std::min(acked, limit);
  } else {
    avoidance_bytes_ += acked;
    if (avoidance_bytes_ >= cwnd_) {
      avoidance_bytes_ -= cwnd_;
      cwnd_ += mss_;
    }
  }
  cwnd_ = std::min(cwnd_, kMaxCwnd);
  return false;
}

bool NewReno::on_duplicate_ack(SeqNumber snd_una, SeqNumber snd_max, std::uint32_t flight,
                               std::uint32_t threshold) {
  if (in_recovery_) {
    // Each further duplicate means a segment left the network (RFC 6582 §3.2 step 4).
    cwnd_ = std::min(cwnd_ + mss_, kMaxCwnd);
    return false;
  }
  if (++dup_acks_ != threshold) return false;
  // RFC 6582 §3.2 step 2: no second fast retransmit for losses of one window
  // (after a timeout, recover marks that window's end). recover_ is one past the
  // window's last byte, so duplicates acknowledging exactly up to it report a loss in
  // the next window, which is a new one.
  if (snd_una < recover_) return false;
  ssthresh_ = std::max(flight / 2, 2 * mss_);
  recover_ = snd_max;
  cwnd_ = ssthresh_ + kDupAckThreshold * mss_;
  in_recovery_ = true;
  return true;
}

void NewReno::on_timeout(SeqNumber snd_max, std::uint32_t flight) {
  ssthresh_ = std::max(flight / 2, 2 * mss_);
  cwnd_ = mss_;  // the loss window (RFC 5681 §3.1)
  dup_acks_ = 0;
  avoidance_bytes_ = 0;
  in_recovery_ = false;
  recover_ = snd_max;
}

}  // namespace kuvo_tun::tcpip
