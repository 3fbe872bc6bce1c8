#pragma once
// What wakes an idle stack task: one bell that every source rings. The device rings
// it when a packet may be waiting, the alarm when the stack's next timer is due, and
// the flows when they queue a command or a reply or make room in a data channel.
//
// The stack waits on the bell alone. Racing a wait on each source instead meant
// building and tearing down every branch on each wake-up, each step a trip through
// the scheduler and often onto the other worker: most of a round trip's cost.
//
//   wake.watch_device(device);   // armed once; readiness before it may be missed,
//   ... try_read once more ...   // so look again after arming
//   wake.alarm_at(clock, deadline);
//   co_await wake.wait();
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <atomic>
#include <memory>

#include "kuvo-common/runtime/clock.h"
#include "kuvo-common/runtime/notify.h"
#include "kuvo-tun/device.h"

namespace kuvo_tun {

class StackWake {
 public:
  // `bell` is the one the flows ring; `executor` runs the alarm (the stack task's own).
  StackWake(std::shared_ptr<kuvo_common::runtime::Notify> bell, asio::any_io_executor executor);
  ~StackWake();  // cancels a pending alarm
  StackWake(const StackWake&) = delete;
  StackWake& operator=(const StackWake&) = delete;

  // Rings the bell on the device's next readiness, unless a watch is already pending.
  void watch_device(TunDevice& device);
  // Rings the bell at `deadline`, unless an alarm at or before it is already pending.
  void alarm_at(kuvo_common::runtime::Clock& clock, kuvo_common::runtime::Clock::Instant deadline);
  // Resumes once the bell has rung (at once when it rang since the last wait).
  asio::awaitable<void> wait() { return bell_->notified(); }

 private:
  void cancel_alarm();

  std::shared_ptr<kuvo_common::runtime::Notify> bell_;
  asio::any_io_executor executor_;
  // Cleared by the watch's completion, which may run on the other worker.
  std::shared_ptr<std::atomic<bool>> watching_ = std::make_shared<std::atomic<bool>>(false);
  struct Alarm {
    kuvo_common::runtime::Clock::Instant deadline;
    asio::cancellation_signal signal;
    bool done = false;  // set by its completion, on the same executor as the stack
  };
  // Shared with the alarm's completion, which outlives a cancelled alarm's emit.
  std::shared_ptr<Alarm> alarm_;
};

}  // namespace kuvo_tun
