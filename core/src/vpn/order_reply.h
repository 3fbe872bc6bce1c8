#pragma once
// The VPN worker's answer to one order, and the one-shot channel it travels on.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kuvocore {

struct TunnelFailure {
  std::string kind;  // may be empty
  std::string message;

  friend bool operator==(const TunnelFailure&, const TunnelFailure&) = default;
};

struct OrderOk {
  friend bool operator==(const OrderOk&, const OrderOk&) = default;
};
// A newer order took this one's place.
struct OrderSuperseded {
  friend bool operator==(const OrderSuperseded&, const OrderSuperseded&) = default;
};

using OrderReply = std::variant<OrderOk, OrderSuperseded, TunnelFailure>;

namespace detail {
struct ReplySlot {
  std::mutex lock;
  std::condition_variable signal;
  std::optional<OrderReply> reply;
  bool closed = false;
};
}  // namespace detail

// The worker's end: answers once; dropped unanswered, it closes the channel.
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<detail::ReplySlot> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept;
  ~ReplySender() { close(); }

  // A requester that has gone away is not an error.
  void send(OrderReply reply);

 private:
  void close();
  std::shared_ptr<detail::ReplySlot> slot_;
};

// The requester's end.
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<detail::ReplySlot> slot) : slot_(std::move(slot)) {}

  // Blocks until the answer comes, without a limit; a channel closed unanswered reads
  // superseded.
  OrderReply wait();

 private:
  std::shared_ptr<detail::ReplySlot> slot_;
};

std::pair<ReplySender, ReplyReceiver> make_reply_channel();

}  // namespace kuvocore
