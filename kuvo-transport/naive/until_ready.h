#pragma once
// Awaits a poll-style operation: polls, and sleeps on its waker until it is ready.
#include <asio/awaitable.hpp>
#include <memory>

#include "kuvo-common/runtime/notify.h"
#include "kuvo-transport/naive/poll.h"

namespace kuvo_transport::naive {

template <class T, class F>
asio::awaitable<std::expected<T, kuvo_common::IoError>> until_ready(F poll) {
  auto bell = std::make_shared<kuvo_common::runtime::Notify>();
  Waker waker = [bell] { bell->notify_one(); };
  for (;;) {
    if (auto r = poll(waker)) co_return std::move(*r);
    co_await bell->notified();
  }
}

}  // namespace kuvo_transport::naive
