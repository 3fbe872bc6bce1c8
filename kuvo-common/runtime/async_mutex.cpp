/*
 * Implements a lock for coroutines whose state sits in a shared Core, so guards and pending lock()
 * calls keep it alive after the mutex object is gone. A free lock is taken by setting a flag;
 * otherwise the caller joins the waiter list, and unlocking passes ownership to its head.
 */
#include "kuvo-common/runtime/async_mutex.h"

#include <asio/use_awaitable.hpp>

namespace kuvo_common::runtime {

// The caller must hold mutex, since this function does not take it.
void AsyncMutex::Core::unlock() {
  if (auto next = waiters.pop()) {
    next->fulfil(true);  // stays locked: ownership moves to the waiter
  } else {
    locked = false;
  }
}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    core_ = std::move(other.core_);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (!core_) return;
  // Emptying core_ first makes a second unlock() a no-op; the local pointer outlives the
  // lock_guard below.
  auto core = std::move(core_);
  std::lock_guard lock(core->mutex);
  core->unlock();
}

AsyncMutex::AsyncMutex() : core_(std::make_shared<Core>()) {}

AsyncMutex::~AsyncMutex() {
  std::lock_guard lock(core_->mutex);
  core_->waiters.fail_all();
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  std::shared_ptr<Core> core = core_;
  detail::WaitHost<bool> host{&core->mutex, &core->waiters, core.get(),
                              [](void* owner, bool&&) { static_cast<Core*>(owner)->unlock(); }};
  auto wait = detail::async_wait<bool>(
      host, core,
      [raw = core.get()](detail::Waiter<bool>&) -> std::optional<bool> {
        if (raw->locked) return std::nullopt;
        raw->locked = true;
        return true;
      },
      1, asio::use_awaitable);
  co_await std::move(wait);
  co_return Guard(core);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(core_->mutex);
  // Waiters need no check: locked stays true through each handover.
  if (core_->locked) return std::nullopt;
  core_->locked = true;
  return Guard(core_);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(core_->mutex);
  return core_->locked;
}

}  // namespace kuvo_common::runtime
