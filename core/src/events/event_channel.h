#pragma once
// The unbounded first-in first-out channel of events: several senders (the event
// callbacks), one receiver (the event writer).
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/src/clock/wait_clock.h"

namespace kuvocore {

namespace detail {
struct EventQueue {
  std::mutex lock;
  std::condition_variable signal;
  std::deque<nlohmann::json> events;
  int senders = 0;
  bool receiver_gone = false;
  // The receiver took an event and has not yet come back for the next one: it may be
  // still on its way to the output.
  bool in_hand = false;
  std::condition_variable written_signal;
};
}  // namespace detail

class EventSender {
 public:
  explicit EventSender(std::shared_ptr<detail::EventQueue> queue);
  EventSender(const EventSender& other);
  EventSender(EventSender&& other) noexcept = default;  // leaves `other` without a queue
  EventSender& operator=(const EventSender&) = delete;
  ~EventSender();

  // Returns at once; an event nobody will read is dropped.
  void send(nlohmann::json event) const;

 private:
  std::shared_ptr<detail::EventQueue> queue_;
};

// Lets the end of the process wait until the events queued so far are written.
class EventBacklog {
 public:
  explicit EventBacklog(std::shared_ptr<detail::EventQueue> queue) : queue_(std::move(queue)) {}

  // True once nothing is queued and the receiver has come back for the next event (or
  // is gone); false when `deadline` came first.
  bool wait_written(WaitClock& clock, WaitClock::TimePoint deadline) const;

 private:
  std::shared_ptr<detail::EventQueue> queue_;
};

class EventReceiver {
 public:
  explicit EventReceiver(std::shared_ptr<detail::EventQueue> queue) : queue_(std::move(queue)) {}
  EventReceiver(EventReceiver&&) noexcept = default;
  ~EventReceiver();

  // The next event in the order queued; nothing once every sender is gone and the
  // queue is drained. Calling it again says that the event before has been written.
  std::optional<nlohmann::json> next();

  EventBacklog backlog() const { return EventBacklog(queue_); }

 private:
  std::shared_ptr<detail::EventQueue> queue_;
};

std::pair<EventSender, EventReceiver> make_event_channel();

}  // namespace kuvocore
