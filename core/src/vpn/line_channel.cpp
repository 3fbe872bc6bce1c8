/*
 * Passes lines between two threads through one shared queue, which lives until both ends have let
 * go of it. Each end marks its own departure under the queue's lock: the sender's wakes a waiting
 * receiver, the receiver's makes later sends return false. A moved-from end holds no queue, so it
 * must not be asked to send or receive.
 */
#include "core/src/vpn/line_channel.h"

namespace kuvocore {

LineSender::~LineSender() {
  if (!queue_) return;
  {
    const std::lock_guard hold(queue_->lock);
    queue_->sender_gone = true;
  }
  queue_->signal.notify_all();
}

bool LineSender::send(std::string line) {
  {
    const std::lock_guard hold(queue_->lock);
    if (queue_->receiver_gone) return false;
    queue_->lines.push_back(std::move(line));
  }
  queue_->signal.notify_all();
  return true;
}

LineReceiver& LineReceiver::operator=(LineReceiver&& other) noexcept {
  if (this != &other) {
    // The old queue is left first, so its sender learns that nobody reads it any more.
    leave();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

LineReceiver::~LineReceiver() { leave(); }

void LineReceiver::leave() {
  if (!queue_) return;
  const std::lock_guard hold(queue_->lock);
  queue_->receiver_gone = true;
  queue_->lines.clear();
}

std::optional<std::string> LineReceiver::receive_until(WaitClock& clock, WaitClock::TimePoint deadline) {
  std::unique_lock hold(queue_->lock);
  clock.wait_until(hold, queue_->signal, deadline,
                   [this] { return !queue_->lines.empty() || queue_->sender_gone; });
  // The lines decide, not sender_gone, so what was queued before the sender left is still
  // delivered.
  if (queue_->lines.empty()) return std::nullopt;
  std::string line = std::move(queue_->lines.front());
  queue_->lines.pop_front();
  return line;
}

std::optional<std::string> LineReceiver::try_receive() {
  const std::lock_guard hold(queue_->lock);
  if (queue_->lines.empty()) return std::nullopt;
  std::string line = std::move(queue_->lines.front());
  queue_->lines.pop_front();
  return line;
}

std::pair<LineSender, LineReceiver> make_line_channel() {
  auto queue = std::make_shared<detail::LineQueue>();
  return {LineSender(queue), LineReceiver(queue)};
}

}  // namespace kuvocore
