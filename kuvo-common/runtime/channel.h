#pragma once
// Bounded multi-producer, single-consumer channel.
//
//   auto [tx, rx] = channel<TunTcpCommand>(256);
//   co_await tx.send(cmd);                 // waits for room; error when closed
//   tx.try_send(cmd);                      // Full / Closed, with the value given back
//   auto permit = co_await tx.reserve();   // a place now, the value later without waiting
//   if (permit) permit->send(make_chunk());
//   while (auto cmd = co_await rx.recv()) { ... }   // nullopt: closed and drained
//   co_await tx.closed();                  // resumes once sends would fail
//
// Senders are copied freely; the channel ends for the receiver when every sender is
// gone or close() was called (by either side), after the queued values and the values
// of outstanding permits have been received. Dropping the receiver closes the channel
// and drops what is queued. close() wakes every waiting sender (its send fails) and the
// receiver. Waiting senders get room first come first served.
//
// A cancelled recv() never loses a value: one taken for a cancelled receiver goes back
// to the head of the queue (so recv() is safe as a select branch). Then the queue may
// briefly hold one value above capacity.
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kuvo-common/runtime/detail/wait_queue.h"

namespace kuvo_common::runtime {

enum class ChannelError : std::uint8_t { Full, Closed };
enum class TryRecvError : std::uint8_t { Empty, Closed };

// try_send's failure: why, and the value that was not sent.
template <class T>
struct TrySendError {
  ChannelError kind;
  T value;
};

// send's failure (the channel is closed), with the value that was not sent.
template <class T>
struct SendError {
  T value;
};

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
class Permit;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

namespace detail {

template <class T>
struct ChannelCore {
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t reserved = 0;  // places held by permits
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool closed = false;
  WaitList<std::optional<T>> receivers;
  WaitList<bool> reservers;  // true: a place was reserved; false: closed
  WaitList<bool> watchers;   // senders waiting for the channel to close

  explicit ChannelCore(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  bool has_room() const { return queue.size() + reserved < capacity; }
  bool accepting() const { return !closed && receiver_alive; }
  bool ended() const { return (closed || senders == 0) && queue.empty() && reserved == 0; }

  // Hands free places to waiting senders, then values (or the end) to the receiver.
  void progress() {
    while (accepting() && has_room() && !reservers.empty()) {
      ++reserved;
      reservers.pop()->fulfil(true);
    }
    if (receivers.empty()) return;
    if (!queue.empty()) {
      T value = std::move(queue.front());
      queue.pop_front();
      receivers.pop()->fulfil(std::optional<T>(std::move(value)));
      progress();
    } else if (ended()) {
      while (auto receiver = receivers.pop()) receiver->fulfil(std::nullopt);
    }
  }

  void close_locked() {
    closed = true;
    while (auto reserver = reservers.pop()) reserver->fulfil(false);
    while (auto watcher = watchers.pop()) watcher->fulfil(true);
    progress();
  }

  void release_place() {
    --reserved;
    progress();
  }

  void push_reserved(T value) {
    --reserved;
    if (receiver_alive) queue.push_back(std::move(value));
    progress();
  }
};

}  // namespace detail

// A reserved place in the channel: send() never waits. Dropping it unused frees the place.
template <class T>
class Permit {
 public:
  Permit() = default;  // holds no place; only for assigning a real one to
  Permit(Permit&& other) noexcept : core_(std::exchange(other.core_, nullptr)) {}
  Permit& operator=(Permit&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::exchange(other.core_, nullptr);
    }
    return *this;
  }
  ~Permit() { release(); }

  // Puts the value in the channel (dropped if the receiver is gone).
  void send(T value) && {
    auto core = std::exchange(core_, nullptr);
    std::lock_guard lock(core->mutex);
    core->push_reserved(std::move(value));
  }

 private:
  friend class Sender<T>;
  explicit Permit(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  void release() {
    if (!core_) return;
    auto core = std::exchange(core_, nullptr);
    std::lock_guard lock(core->mutex);
    core->release_place();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : core_(other.core_) { add(); }
  Sender(Sender&& other) noexcept : core_(std::exchange(other.core_, nullptr)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    --core_->senders;
    core_->progress();
  }

  // Waits for room, then queues the value; fails (value given back) when closed.
  asio::awaitable<std::expected<void, SendError<T>>> send(T value) {
    std::optional<Permit<T>> permit = co_await reserve();
    if (!permit) co_return std::unexpected(SendError<T>{std::move(value)});
    std::move(*permit).send(std::move(value));
    co_return std::expected<void, SendError<T>>{};
  }

  std::expected<void, TrySendError<T>> try_send(T value) {
    std::lock_guard lock(core_->mutex);
    if (!core_->accepting()) return std::unexpected(TrySendError<T>{ChannelError::Closed, std::move(value)});
    if (!core_->reservers.empty() || !core_->has_room()) {
      return std::unexpected(TrySendError<T>{ChannelError::Full, std::move(value)});
    }
    core_->queue.push_back(std::move(value));
    core_->progress();
    return {};
  }

  // Waits for a place; nullopt when the channel is closed.
  asio::awaitable<std::optional<Permit<T>>> reserve() {
    std::shared_ptr<detail::ChannelCore<T>> core = core_;
    detail::WaitHost<bool> host{&core->mutex, &core->reservers, core.get(), [](void* owner, bool&& granted) {
                                  if (granted) static_cast<detail::ChannelCore<T>*>(owner)->release_place();
                                }};
    auto wait = detail::async_wait<bool>(
        host, core,
        [raw = core.get()](detail::Waiter<bool>&) -> std::optional<bool> {
          if (!raw->accepting()) return false;
          if (raw->reservers.empty() && raw->has_room()) {
            ++raw->reserved;
            return true;
          }
          return std::nullopt;
        },
        1, asio::use_awaitable);
    const bool granted = co_await std::move(wait);
    if (!granted) co_return std::nullopt;
    co_return Permit<T>(core);
  }

  std::expected<Permit<T>, ChannelError> try_reserve() {
    std::lock_guard lock(core_->mutex);
    if (!core_->accepting()) return std::unexpected(ChannelError::Closed);
    if (!core_->reservers.empty() || !core_->has_room()) return std::unexpected(ChannelError::Full);
    ++core_->reserved;
    return Permit<T>(core_);
  }

  // Closes the channel for everyone: sends fail, the receiver drains and sees the end.
  void close() {
    std::lock_guard lock(core_->mutex);
    core_->close_locked();
  }

  bool is_closed() const {
    std::lock_guard lock(core_->mutex);
    return !core_->accepting();
  }

  // Resumes once sends would fail (closed, or the receiver gone): a producer that waits
  // on something else meanwhile learns that nobody reads any more (a select branch).
  asio::awaitable<void> closed() {
    std::shared_ptr<detail::ChannelCore<T>> core = core_;
    detail::WaitHost<bool> host{&core->mutex, &core->watchers};
    auto wait = detail::async_wait<bool>(
        host, core,
        [raw = core.get()](detail::Waiter<bool>&) -> std::optional<bool> {
          if (!raw->accepting()) return true;
          return std::nullopt;
        },
        1, asio::use_awaitable);
    co_await std::move(wait);
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { add(); }
  void add() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept : core_(std::exchange(other.core_, nullptr)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      core_ = std::exchange(other.core_, nullptr);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The next value; nullopt once the channel has ended and everything was received.
  asio::awaitable<std::optional<T>> recv() {
    std::shared_ptr<detail::ChannelCore<T>> core = core_;
    detail::WaitHost<std::optional<T>> host{
        &core->mutex, &core->receivers, core.get(), [](void* owner, std::optional<T>&& value) {
          if (value) {
            static_cast<detail::ChannelCore<T>*>(owner)->queue.push_front(std::move(*value));
          }
        }};
    return detail::async_wait<std::optional<T>>(
        host, core,
        [raw = core.get()](detail::Waiter<std::optional<T>>&) -> std::optional<std::optional<T>> {
          if (!raw->queue.empty()) {
            std::optional<T> value(std::move(raw->queue.front()));
            raw->queue.pop_front();
            raw->progress();
            return value;
          }
          if (raw->ended()) return std::optional<std::optional<T>>(std::in_place);
          return std::nullopt;
        },
        1, asio::use_awaitable);
  }

  // Empty: nothing queued now; Closed: ended and drained.
  std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lock(core_->mutex);
    if (!core_->queue.empty()) {
      T value = std::move(core_->queue.front());
      core_->queue.pop_front();
      core_->progress();
      return value;
    }
    return std::unexpected(core_->ended() ? TryRecvError::Closed : TryRecvError::Empty);
  }

  // Stops new sends; what is queued (and what outstanding permits send) still arrives.
  void close() {
    std::lock_guard lock(core_->mutex);
    core_->close_locked();
  }

  std::size_t size() const {
    std::lock_guard lock(core_->mutex);
    return core_->queue.size();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  void drop() {
    if (!core_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      dropped.swap(core_->queue);
      core_->close_locked();
    }
    core_.reset();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A channel holding at most `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace kuvo_common::runtime
