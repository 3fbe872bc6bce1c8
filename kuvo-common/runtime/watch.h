#pragma once
// Watch: one current value that many tasks follow.
//
//   auto [tx, rx] = watch<Settings>(initial);
//   tx.send(next);                      // replaces the value, wakes every subscriber
//   WatchReceiver<Settings> mine = tx.subscribe();
//   while (co_await mine.changed()) {   // false once the sender is gone
//     Settings now = mine.get();
//   }
//
// Every change bumps a version. A receiver has seen the version current when it was
// made (subscribe, clone, or the pair's first receiver), so changed() reports only
// later changes; each call marks the version it reports as seen. Dropping or closing
// the sender counts as a change: changed() then returns false (a change made before
// the close is still reported first).
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kuvo-common/runtime/detail/wait_queue.h"

namespace kuvo_common::runtime {

namespace detail {
template <class T>
struct WatchCore {
  explicit WatchCore(T initial) : value(std::move(initial)) {}
  mutable std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  WaitList<bool> waiters;

  void wake_all() {
    while (auto waiter = waiters.pop()) waiter->fulfil(true);
  }
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(std::shared_ptr<detail::WatchCore<T>> core, std::uint64_t seen)
      : core_(std::move(core)), seen_(seen) {}

  // A copy of the current value (it does not mark anything seen).
  T get() const {
    std::lock_guard lock(core_->mutex);
    return core_->value;
  }

  // True when the value changed after the last version this receiver saw (and marks
  // the current one seen); false when the sender has gone and nothing new is left.
  asio::awaitable<bool> changed() {
    std::shared_ptr<detail::WatchCore<T>> core = core_;
    const std::uint64_t seen = seen_;
    detail::WaitHost<bool> host{&core->mutex, &core->waiters};
    auto wait = detail::async_wait<bool>(
        host, core,
        [raw = core.get(), seen](detail::Waiter<bool>&) -> std::optional<bool> {
          if (raw->version != seen || raw->closed) return true;
          return std::nullopt;
        },
        1, asio::use_awaitable);
    co_await std::move(wait);
    std::lock_guard lock(core->mutex);
    if (core->version != seen_) {
      seen_ = core->version;
      co_return true;
    }
    co_return false;
  }

  // Treats the current value as seen.
  void mark_seen() {
    std::lock_guard lock(core_->mutex);
    seen_ = core_->version;
  }

  bool has_changed() const {
    std::lock_guard lock(core_->mutex);
    return core_->version != seen_;
  }

 private:
  std::shared_ptr<detail::WatchCore<T>> core_;
  std::uint64_t seen_;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchCore<T>> core) : core_(std::move(core)) {}
  WatchSender(WatchSender&& other) noexcept : core_(std::exchange(other.core_, nullptr)) {}
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::exchange(other.core_, nullptr);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  void send(T value) {
    std::lock_guard lock(core_->mutex);
    core_->value = std::move(value);
    ++core_->version;
    core_->wake_all();
  }

  // Changes the value in place; fn(T&) returns whether it changed anything (only then
  // do subscribers hear of it).
  template <class Fn>
  bool send_modify(Fn fn) {
    std::lock_guard lock(core_->mutex);
    if (!fn(core_->value)) return false;
    ++core_->version;
    core_->wake_all();
    return true;
  }

  T get() const {
    std::lock_guard lock(core_->mutex);
    return core_->value;
  }

  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(core_->mutex);
    return WatchReceiver<T>(core_, core_->version);
  }

  // Ends the watch for every subscriber (also done by dropping the sender).
  void close() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->closed = true;
    core_->wake_all();
  }

 private:
  std::shared_ptr<detail::WatchCore<T>> core_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto core = std::make_shared<detail::WatchCore<T>>(std::move(initial));
  return {WatchSender<T>(core), WatchReceiver<T>(core, 0)};
}

}  // namespace kuvo_common::runtime
