/*
 * Adapts QTimer to the Timer interface: each timeout calls the stored function, and starting again
 * replaces both the function and the pending expiry. After a single shot the function, with its
 * captures, is kept until the next start or stop.
 */
#include "src/core/loop/qt_timer_service.h"

#include <QTimer>

namespace kuvo_client {

namespace {

class QtTimer final : public Timer {
 public:
  QtTimer() {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      // The callback may re-arm or stop this timer: call a copy.
      auto fire = fire_;
      if (fire) fire();
    });
  }

  void start_single(std::chrono::milliseconds after, std::function<void()> fire) override {
    start(after, std::move(fire), true);
  }
  void start_repeating(std::chrono::milliseconds every, std::function<void()> fire) override {
    start(every, std::move(fire), false);
  }
  void stop() override {
    timer_.stop();
    fire_ = nullptr;
  }
  bool active() const override { return timer_.isActive(); }

 private:
  void start(std::chrono::milliseconds interval, std::function<void()> fire, bool single) {
    fire_ = std::move(fire);
    timer_.setSingleShot(single);
    // Qt's default coarse timers may be off by about 5%, some 50 ms on a second; precise ones aim
    // for millisecond accuracy.
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.start(interval);
  }

  QTimer timer_;
  std::function<void()> fire_;
};

}  // namespace

std::unique_ptr<Timer> QtTimerService::make_timer() { return std::make_unique<QtTimer>(); }

}  // namespace kuvo_client
