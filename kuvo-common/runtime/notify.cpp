/*
 * Turns notifications into the results of bool waits on a shared core. A single notification goes
 * to the first parked waiter or into the permit, and a new wait tries the permit before it parks,
 * all under one mutex.
 */
#include "kuvo-common/runtime/notify.h"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace kuvo_common::runtime {

Notify::Notify() : core_(std::make_shared<Core>()) {}

Notify::~Notify() {
  std::lock_guard lock(core_->mutex);
  // Each wait holds its own reference to the core, so the mutex outlives this object until the
  // aborted completions have run.
  core_->waiters.fail_all();
}

void Notify::Core::notify_one_locked() {
  if (auto waiter = waiters.pop()) {
    waiter->fulfil(true);
  } else {
    permit = true;
  }
}

void Notify::notify_one() {
  std::lock_guard lock(core_->mutex);
  core_->notify_one_locked();
}

void Notify::notify_waiters() {
  std::lock_guard lock(core_->mutex);
  // false: a broadcast wake-up, which a cancelled waiter does not pass on.
  while (auto waiter = core_->waiters.pop()) waiter->fulfil(false);
}

template <class Token>
auto Notify::wait(const std::shared_ptr<Core>& core, Token&& token) {
  // The hook runs with the core's mutex held, so it needs the _locked variant: notify_one() would
  // lock it again.
  detail::WaitHost<bool> host{&core->mutex, &core->waiters, core.get(), [](void* owner, bool&& passed_on) {
                                if (passed_on) static_cast<Core*>(owner)->notify_one_locked();
                              }};
  return detail::async_wait<bool>(
      host, core,
      [raw = core.get()](detail::Waiter<bool>&) -> std::optional<bool> {
        if (!raw->permit) return std::nullopt;
        raw->permit = false;
        return true;
      },
      1, std::forward<Token>(token));
}

asio::awaitable<void> Notify::notified() {
  std::shared_ptr<Core> core = core_;
  auto waiting = wait(core, asio::use_awaitable);
  co_await std::move(waiting);
}

asio::awaitable<bool> Notify::notified_unless_cancelled() {
  std::shared_ptr<Core> core = core_;
  std::error_code error;
  auto waiting = wait(core, asio::redirect_error(asio::use_awaitable, error));
  co_await std::move(waiting);
  // A broadcast counts as notified too; false also results when the Notify is destroyed during the
  // wait.
  co_return !error;
}

}  // namespace kuvo_common::runtime
