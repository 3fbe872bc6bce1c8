#pragma once
// Flow control (RFC 9000 §4) of a stream or the connection: the credit the peer gave
// for what we send, and the window we give for what we receive, re-advertised once
// half of it was read so a transfer never stalls at the first window.
#include <algorithm>
#include <cstdint>

namespace kuvo_quic {

// The peer's limit on what we send.
struct SendCredit {
  std::uint64_t limit = 0;
  std::uint64_t used = 0;            // the highest offset (or, for the connection, bytes) sent
  std::uint64_t blocked_at = ~0ull;  // the limit a *_BLOCKED frame last reported

  std::uint64_t available() const { return limit > used ? limit - used : 0; }
  // A MAX_* frame: limits only grow.
  void raise(std::uint64_t maximum) { limit = std::max(limit, maximum); }
  // Whether a *_BLOCKED frame is owed: the credit is spent and not reported yet.
  bool owes_blocked() const { return used >= limit && blocked_at != limit; }
};

// Our limit on what the peer sends.
class ReceiveWindow {
 public:
  explicit ReceiveWindow(std::uint64_t window = 0) : window_(window), limit_(window) {}

  // Data reaching `end`: false when it passes the limit we advertised.
  bool accept(std::uint64_t end) {
    if (end > limit_) return false;
    highest_ = std::max(highest_, end);
    return true;
  }
  // For the connection's window: `count` more bytes arrived.
  bool accept_more(std::uint64_t count) { return accept(highest_ + count); }
  // The reader took `count` bytes (or they were discarded).
  void consume(std::uint64_t count) { consumed_ += count; }
  // Half the window was read since the last advertisement.
  bool update_due() const { return limit_ - consumed_ <= window_ / 2 && !pending_; }
  // A new limit to advertise: what was read plus a whole window.
  std::uint64_t next_limit() {
    limit_ = std::max(limit_, consumed_ + window_);
    pending_ = true;
    return limit_;
  }
  void on_update_sent() { pending_ = false; }
  // The frame carrying the limit was lost: send the current one again.
  void on_update_lost() { pending_ = true; }
  bool update_pending() const { return pending_; }

  std::uint64_t limit() const { return limit_; }
  std::uint64_t highest() const { return highest_; }
  std::uint64_t consumed() const { return consumed_; }

 private:
  std::uint64_t window_;
  std::uint64_t limit_;
  std::uint64_t highest_ = 0;
  std::uint64_t consumed_ = 0;
  bool pending_ = false;
};

}  // namespace kuvo_quic
