#pragma once
// Notify: wakes one waiting task; a notification given while nobody waits is kept as
// one stored permit for the next wait (several such notifications still make one).
//
//   Notify room;                // shared between the stack task and the flows
//   room.notify_one();          // a flow made room
//   co_await room.notified();   // the stack task, or use it as a select branch
//
// Waiters are woken first come first served. A cancelled notified() that had already
// been woken passes its wake-up on (to the next waiter, or back into the permit).
#include <asio/awaitable.hpp>
#include <memory>
#include <mutex>

#include "kuvo-common/runtime/detail/wait_queue.h"

namespace kuvo_common::runtime {

class Notify {
 public:
  Notify();
  ~Notify();  // parked waiters end with operation_aborted
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes the first waiter, or stores the permit when none waits.
  void notify_one();
  // Wakes every current waiter; stores nothing.
  void notify_waiters();
  // Resumes on a notification (taking the stored permit if there is one).
  asio::awaitable<void> notified();
  // As notified(), but a cancelled wait ends with false instead of throwing: for a
  // select branch that loses nearly every round, where an exception each time costs.
  asio::awaitable<bool> notified_unless_cancelled();

 private:
  struct Core {
    std::mutex mutex;
    bool permit = false;
    detail::WaitList<bool> waiters;
    void notify_one_locked();
  };
  template <class Token>
  static auto wait(const std::shared_ptr<Core>& core, Token&& token);
  std::shared_ptr<Core> core_;
};

}  // namespace kuvo_common::runtime
