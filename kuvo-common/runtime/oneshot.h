/*
 * Passes at most one value through a core that both ends share under its mutex. Sending stores the
 * value and then wakes the parked waits; dropping an unused sender wakes them with nothing. A
 * receive looks for a stored value first, then at whether the sender is still there, and parks
 * only when neither settles it.
 */
#pragma once
// Oneshot: one value from one sender to one receiver.
//
//   auto [reply_tx, reply_rx] = oneshot<Answer>();
//   reply_tx.send(answer);                     // fails, giving the value back, if the receiver is gone
//   std::optional<Answer> a = co_await reply_rx.recv();   // nullopt: sender gone without sending
//
// A cancelled recv() leaves the value in place for a later recv().
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kuvo-common/runtime/channel.h"
#include "kuvo-common/runtime/detail/wait_queue.h"

namespace kuvo_common::runtime {

namespace detail {
template <class T>
struct OneshotCore {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaitList<std::optional<T>> receivers;

  // Call with the mutex held and sender_alive already false. The first waiter gets the value;
  // others get nullopt, which is a normal result here and not a cancelled wait.
  void wake() {
    while (auto receiver = receivers.pop()) {
      if (value) {
        receiver->fulfil(std::exchange(value, std::nullopt));
      } else {
        receiver->fulfil(std::nullopt);
      }
    }
  }
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}
  OneshotSender(OneshotSender&& other) noexcept : core_(std::exchange(other.core_, nullptr)) {}
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      // The channel held so far loses its sender, so a receive parked on it ends with nullopt.
      drop();
      core_ = std::exchange(other.core_, nullptr);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Sends the value (once); gives it back when the receiver is gone.
  std::expected<void, T> send(T value) {
    // Emptying core_ makes the sender single-use: a second send() hands its value back, and the
    // destructor finds nothing to drop.
    auto core = std::exchange(core_, nullptr);
    if (!core) return std::unexpected(std::move(value));
    std::lock_guard lock(core->mutex);
    core->sender_alive = false;
    if (!core->receiver_alive) return std::unexpected(std::move(value));
    core->value.emplace(std::move(value));
    core->wake();
    return {};
  }

  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return !core_->receiver_alive;
  }

 private:
  void drop() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->sender_alive = false;
    core_->wake();
    core_ = nullptr;
  }
  std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
  ~OneshotReceiver() {
    if (!core_) return;
    // Declared before the lock so that it is destroyed after the unlock: T's destructor then runs
    // without the mutex held.
    std::optional<T> dropped;
    std::lock_guard lock(core_->mutex);
    core_->receiver_alive = false;
    dropped.swap(core_->value);
  }

  // The value; nullopt when the sender went away without sending (or it was taken).
  asio::awaitable<std::optional<T>> recv() {
    std::shared_ptr<detail::OneshotCore<T>> core = core_;
    detail::WaitHost<std::optional<T>> host{
        &core->mutex, &core->receivers, core.get(), [](void* owner, std::optional<T>&& value) {
          // If 7 was handed to a wait that is then cancelled, 7 returns to the core for the next
          // recv(). An empty result needs no return: sender_alive stays false and yields it again.
          if (value) static_cast<detail::OneshotCore<T>*>(owner)->value = std::move(value);
        }};
    return detail::async_wait<std::optional<T>>(
        host, core,
        [raw = core.get()](detail::Waiter<std::optional<T>>&) -> std::optional<std::optional<T>> {
          // The outer optional says whether the wait is settled, the inner one carries the value.
          // The value comes first because send() clears sender_alive as well.
          if (raw->value) return std::optional<std::optional<T>>(std::exchange(raw->value, std::nullopt));
          if (!raw->sender_alive) return std::optional<std::optional<T>>(std::in_place);
          return std::nullopt;
        },
        1, asio::use_awaitable);
  }

  std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lock(core_->mutex);
    if (core_->value) return std::move(*std::exchange(core_->value, std::nullopt));
    // After a send, the call that takes the value is followed by Closed, not Empty.
    return std::unexpected(core_->sender_alive ? TryRecvError::Empty : TryRecvError::Closed);
  }

 private:
  std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto core = std::make_shared<detail::OneshotCore<T>>();
  return {OneshotSender<T>(core), OneshotReceiver<T>(core)};
}

}  // namespace kuvo_common::runtime
