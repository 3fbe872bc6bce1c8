#pragma once
// Awaits a poll-style operation: polls, and sleeps on a bell until it is ready.
#include <asio/awaitable.hpp>
#include <memory>

#include "kuvo-common/runtime/notify.h"
#include "kuvo-transport/h2/poll.h"

namespace kuvo_transport {

// A bell and the waker that rings it, made once and reused by every operation of one
// direction of a stream (a read and a write may wait at the same time, each on its own
// bell). A ring while nobody waits is kept for the next wait, which then polls once
// more for nothing: harmless, as every wait polls again. The waker owns the bell, so a
// ring after the bell's owner is gone finds it alive.
class Bell {
 public:
  Bell() : target_(std::make_shared<Ringer>()), waker_(target_) {}

  const Waker& waker() const { return waker_; }
  asio::awaitable<void> rung() { return target_->notify.notified(); }

 private:
  struct Ringer final : Waker::Target {
    kuvo_common::runtime::Notify notify;
    void wake() override { notify.notify_one(); }
  };
  std::shared_ptr<Ringer> target_;
  Waker waker_;
};

template <class T, class F>
asio::awaitable<std::expected<T, kuvo_common::IoError>> until_ready(Bell& bell, F poll) {
  for (;;) {
    if (auto r = poll(bell.waker())) co_return std::move(*r);
    co_await bell.rung();
  }
}

// For a single wait: a bell of its own.
template <class T, class F>
asio::awaitable<std::expected<T, kuvo_common::IoError>> until_ready(F poll) {
  Bell bell;
  // Started as a statement of its own: g++ 12 mishandles an argument moved into an
  // awaited call.
  auto waiting = until_ready<T>(bell, std::move(poll));
  co_return co_await std::move(waiting);
}

}  // namespace kuvo_transport
