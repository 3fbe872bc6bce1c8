#pragma once
// Closeable counting semaphore for tasks (the write permits of a TCP connection).
//
//   Semaphore permits(4);
//   auto permit = co_await permits.acquire();   // waits; SemaphoreClosed after close()
//   if (!permit) return;                        // closed
//   permit->forget();                           // keep it taken; add_permits(1) later
//
// Waiters are served first come first served: one that asks for more than is free
// holds back those behind it. close() wakes every waiter with SemaphoreClosed, and
// every later acquire fails. A cancelled acquire takes no permit, even one it had
// already been handed.
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include "kuvo-common/runtime/detail/wait_queue.h"

namespace kuvo_common::runtime {

struct SemaphoreClosed {
  friend bool operator==(SemaphoreClosed, SemaphoreClosed) = default;
};

enum class TryAcquireError : std::uint8_t { NoPermits, Closed };

class Semaphore;

// Permits held; given back when dropped, unless forgotten.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;  // holds nothing
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  ~SemaphorePermit();

  std::size_t count() const { return count_; }
  // Keeps the permits taken for good (the owner gives them back with add_permits).
  void forget() { count_ = 0; }

 private:
  friend class Semaphore;
  SemaphorePermit(std::shared_ptr<void> core, std::size_t count) : core_(std::move(core)), count_(count) {}
  std::shared_ptr<void> core_;
  std::size_t count_ = 0;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  ~Semaphore();  // closes
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  asio::awaitable<std::expected<SemaphorePermit, SemaphoreClosed>> acquire(std::size_t count = 1);
  std::expected<SemaphorePermit, TryAcquireError> try_acquire(std::size_t count = 1);
  void add_permits(std::size_t count);
  void close();
  bool is_closed() const;
  std::size_t available() const;

 private:
  struct Core {
    mutable std::mutex mutex;
    std::size_t permits;
    bool closed = false;
    static constexpr std::size_t kClosed = static_cast<std::size_t>(-1);
    detail::WaitList<std::size_t> waiters;  // completes with the permits granted, or kClosed
    void release(std::size_t count);
  };
  friend class SemaphorePermit;
  std::shared_ptr<Core> core_;
};

}  // namespace kuvo_common::runtime
