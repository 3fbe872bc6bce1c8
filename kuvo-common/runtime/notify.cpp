#include "kuvo-common/runtime/notify.h"

#include <asio/use_awaitable.hpp>

namespace kuvo_common::runtime {

Notify::Notify() : core_(std::make_shared<Core>()) {}

Notify::~Notify() {
  std::lock_guard lock(core_->mutex);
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

asio::awaitable<void> Notify::notified() {
  std::shared_ptr<Core> core = core_;
  detail::WaitHost<bool> host{&core->mutex, core, &core->waiters, [raw = core.get()](bool&& passed_on) {
                                if (passed_on) raw->notify_one_locked();
                              }};
  auto wait = detail::async_wait<bool>(
      std::move(host),
      [raw = core.get()](detail::Waiter<bool>&) -> std::optional<bool> {
        if (!raw->permit) return std::nullopt;
        raw->permit = false;
        return true;
      },
      1, asio::use_awaitable);
  co_await std::move(wait);
}

}  // namespace kuvo_common::runtime
