/*
 * Passes JSON events from any number of sender copies to one receiver through a shared queue,
 * whose fields are all guarded by one mutex. The sender count tells the receiver when to stop, and
 * receiver_gone tells senders to drop events. The in_hand flag covers the time between taking an
 * event and asking for the next.
 */
#include "core/src/events/event_channel.h"

#include <utility>

namespace kuvocore {

EventSender::EventSender(std::shared_ptr<detail::EventQueue> queue) : queue_(std::move(queue)) {
  const std::lock_guard hold(queue_->lock);
  ++queue_->senders;
}

// A copy counts as one more sender. The source must still have its queue, which a moved-from
// sender has not.
EventSender::EventSender(const EventSender& other) : EventSender(other.queue_) {}

EventSender::~EventSender() {
  // A move hands over the count along with the queue, so only the new owner lowers it.
  if (!queue_) return;
  {
    const std::lock_guard hold(queue_->lock);
    --queue_->senders;
  }
  queue_->signal.notify_all();
}

void EventSender::send(nlohmann::json event) const {
  if (!queue_) return;
  {
    const std::lock_guard hold(queue_->lock);
    if (queue_->receiver_gone) return;
    queue_->events.push_back(std::move(event));
  }
  queue_->signal.notify_one();
}

bool EventBacklog::wait_written(WaitClock& clock, WaitClock::TimePoint deadline) const {
  std::unique_lock hold(queue_->lock);
  return clock.wait_until(hold, queue_->written_signal, deadline, [this] {
    return queue_->receiver_gone || (queue_->events.empty() && !queue_->in_hand);
  });
}

EventReceiver::~EventReceiver() {
  if (!queue_) return;
  {
    const std::lock_guard hold(queue_->lock);
    queue_->receiver_gone = true;
    queue_->events.clear();
  }
  queue_->written_signal.notify_all();
}

std::optional<nlohmann::json> EventReceiver::next() {
  std::unique_lock hold(queue_->lock);
  if (std::exchange(queue_->in_hand, false)) queue_->written_signal.notify_all();
  queue_->signal.wait(hold, [this] { return !queue_->events.empty() || queue_->senders == 0; });
  // Queued events come before the end: nothing is returned only when the queue is empty.
  if (queue_->events.empty()) return std::nullopt;
  nlohmann::json event = std::move(queue_->events.front());
  queue_->events.pop_front();
  queue_->in_hand = true;
  return event;
}

std::pair<EventSender, EventReceiver> make_event_channel() {
  auto queue = std::make_shared<detail::EventQueue>();
  return {EventSender(queue), EventReceiver(queue)};
}

}  // namespace kuvocore
