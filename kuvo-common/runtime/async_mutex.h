#pragma once
// Mutex for tasks: lock() waits without blocking a thread; the lock goes to waiters
// strictly in the order they asked (a newcomer never overtakes, try_lock included).
//
//   AsyncMutex m;
//   {
//     AsyncMutex::Guard held = co_await m.lock();
//     ... co_await inside is fine ...
//   }                                   // unlocked here
//   if (auto g = m.try_lock()) { ... }
//
// A cancelled lock() never holds the lock: one handed over to it passes on to the next
// waiter.
#include <asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>

#include "kuvo-common/runtime/detail/wait_queue.h"

namespace kuvo_common::runtime {

class AsyncMutex {
  struct Core;

 public:
  class Guard {
   public:
    Guard() = default;  // holds nothing (select needs a default value)
    Guard(Guard&& other) noexcept : core_(std::move(other.core_)) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { unlock(); }
    // Unlocks before the guard goes.
    void unlock();

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
  };

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();
  bool is_locked() const;

 private:
  struct Core {
    mutable std::mutex mutex;
    bool locked = false;
    detail::WaitList<bool> waiters;
    void unlock();  // hands the lock to the first waiter, if any
  };
  std::shared_ptr<Core> core_;
};

}  // namespace kuvo_common::runtime
