#pragma once
// The engine's status lines on their way from the reader thread to whoever waits for
// them: unbounded, in order, one sender and one receiver. Lines that arrive while nobody
// waits stay queued.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/src/clock/wait_clock.h"

namespace kuvocore {

namespace detail {
struct LineQueue {
  std::mutex lock;
  std::condition_variable signal;
  std::deque<std::string> lines;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

class LineSender {
 public:
  explicit LineSender(std::shared_ptr<detail::LineQueue> queue) : queue_(std::move(queue)) {}
  LineSender(LineSender&&) noexcept = default;
  LineSender& operator=(LineSender&&) = delete;
  ~LineSender();

  // False once the receiver is gone.
  bool send(std::string line);

 private:
  std::shared_ptr<detail::LineQueue> queue_;
};

class LineReceiver {
 public:
  explicit LineReceiver(std::shared_ptr<detail::LineQueue> queue) : queue_(std::move(queue)) {}
  LineReceiver(LineReceiver&&) noexcept = default;
  LineReceiver& operator=(LineReceiver&& other) noexcept;
  ~LineReceiver();

  // The next line, waiting on `clock` until `deadline`; nothing at the deadline or once
  // the sender is gone and every line was taken.
  std::optional<std::string> receive_until(WaitClock& clock, WaitClock::TimePoint deadline);
  // The next line when one waits.
  std::optional<std::string> try_receive();

 private:
  void leave();
  std::shared_ptr<detail::LineQueue> queue_;
};

std::pair<LineSender, LineReceiver> make_line_channel();

}  // namespace kuvocore
