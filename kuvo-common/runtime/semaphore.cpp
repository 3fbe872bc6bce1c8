/*
 * Counts permits and hands them out in arrival order, under one mutex in a core that the semaphore
 * and its permits share. Permits come back by dropping a SemaphorePermit or through add_permits;
 * both paths end in Core::release, which serves the queue. Closing fails queued waiters and later
 * acquires, while permits already out can still be returned to the count.
 */
#include "kuvo-common/runtime/semaphore.h"

#include <asio/use_awaitable.hpp>

namespace kuvo_common::runtime {

// Call with the mutex held. Serving stops at the first waiter that does not fit: with 3 permits
// and waiters asking for 2, 3 and 1, the first leaves 1, so the second keeps waiting and holds
// back the third. A count of 0 just serves the queue again.
void Semaphore::Core::release(std::size_t count) {
  permits += count;
  if (closed) return;
  while (!waiters.empty() && waiters.front().amount <= permits) {
    const std::size_t amount = waiters.front().amount;
    permits -= amount;
    waiters.pop()->fulfil(amount);
  }
}

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : core_(std::move(other.core_)), count_(std::exchange(other.count_, 0)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    // The old permits go back when dropped leaves this block, after the new ones are stored.
    SemaphorePermit dropped(std::move(*this));
    core_ = std::move(other.core_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() {
  if (!core_ || count_ == 0) return;
  auto* core = static_cast<Semaphore::Core*>(core_.get());
  // core_ is destroyed only after this body, so the mutex outlives the lock.
  std::lock_guard lock(core->mutex);
  core->release(count_);
}

Semaphore::Semaphore(std::size_t permits) : core_(std::make_shared<Core>()) { core_->permits = permits; }

Semaphore::~Semaphore() { close(); }

asio::awaitable<std::expected<SemaphorePermit, SemaphoreClosed>> Semaphore::acquire(std::size_t count) {
  std::shared_ptr<Core> core = core_;
  // Permits handed to a waiter that was cancelled before it resumed go back.
  detail::WaitHost<std::size_t> host{&core->mutex, &core->waiters, core.get(),
                                     [](void* owner, std::size_t&& granted) {
                                       // kClosed is the largest size_t; adding it to permits would
                                       // wrap around and take one away.
                                       if (granted != Core::kClosed)
                                         static_cast<Core*>(owner)->release(granted);
                                     },
                                     [](void* owner) { static_cast<Core*>(owner)->release(0); }};
  auto wait = detail::async_wait<std::size_t>(
      host, core,
      [raw = core.get()](detail::Waiter<std::size_t>& waiter) -> std::optional<std::size_t> {
        if (raw->closed) return Core::kClosed;
        // A newcomer must not overtake queued waiters, even when enough permits are free for it.
        if (raw->waiters.empty() && raw->permits >= waiter.amount) {
          raw->permits -= waiter.amount;
          return waiter.amount;
        }
        return std::nullopt;
      },
      count, asio::use_awaitable);
  const std::size_t granted = co_await std::move(wait);
  if (granted == Core::kClosed) co_return std::unexpected(SemaphoreClosed{});
  co_return SemaphorePermit(core, granted);
}

std::expected<SemaphorePermit, TryAcquireError> Semaphore::try_acquire(std::size_t count) {
  std::lock_guard lock(core_->mutex);
  if (core_->closed) return std::unexpected(TryAcquireError::Closed);
  if (!core_->waiters.empty() || core_->permits < count) return std::unexpected(TryAcquireError::NoPermits);
  core_->permits -= count;
  return SemaphorePermit(core_, count);
}

void Semaphore::add_permits(std::size_t count) {
  std::lock_guard lock(core_->mutex);
  core_->release(count);
}

void Semaphore::close() {
  std::lock_guard lock(core_->mutex);
  core_->closed = true;
  while (auto waiter = core_->waiters.pop()) waiter->fulfil(Core::kClosed);
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(core_->mutex);
  return core_->closed;
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(core_->mutex);
  return core_->permits;
}

}  // namespace kuvo_common::runtime
