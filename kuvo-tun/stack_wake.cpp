/*
 * Turns device readability and a deadline into rings of one shared bell, keeping at most one watch
 * armed and one alarm current; destruction cancels the alarm.
 */
#include "kuvo-tun/stack_wake.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <exception>

namespace kuvo_tun {

namespace rt = kuvo_common::runtime;

StackWake::StackWake(std::shared_ptr<rt::Notify> bell, asio::any_io_executor executor)
    : bell_(std::move(bell)), executor_(std::move(executor)) {}

StackWake::~StackWake() { cancel_alarm(); }

void StackWake::watch_device(TunDevice& device) {
  if (watching_->exchange(true)) return;
  device.on_readable([bell = bell_, watching = watching_] {
    // Cleared before the ring, so whoever wakes can arm the next watch.
    watching->store(false);
    bell->notify_one();
  });
}

void StackWake::alarm_at(rt::Clock& clock, rt::Clock::Instant deadline) {
  // A pending alarm at 50 ms also serves a request for 80 ms; one for 20 ms replaces it.
  if (alarm_ && !alarm_->done && alarm_->deadline <= deadline) return;
  cancel_alarm();
  alarm_ = std::make_shared<Alarm>();
  alarm_->deadline = deadline;
  auto rung = [bell = bell_, alarm = alarm_](std::exception_ptr cancelled) {
    alarm->done = true;
    // A cancelled sleep ends with an exception and must not ring.
    if (!cancelled) bell->notify_one();
  };
  asio::co_spawn(executor_, clock.sleep_until(deadline),
                 asio::bind_cancellation_slot(alarm_->signal.slot(), std::move(rung)));
}

void StackWake::cancel_alarm() {
  if (alarm_ && !alarm_->done) alarm_->signal.emit(asio::cancellation_type::terminal);
  alarm_.reset();
}

}  // namespace kuvo_tun
