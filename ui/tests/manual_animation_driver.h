#pragma once
// The animation clock of the UI bench: time moves only when a test advances it, in
// 16 ms frames, so animations are asserted on exact times and never wait.
#include <QAnimationDriver>

namespace kuvo_ui_bench {

class ManualAnimationDriver final : public QAnimationDriver {
 public:
  static constexpr qint64 kFrameMs = 16;

  // Moves the clock by `ms` milliseconds, one animation step per frame (the last one
  // shorter when `ms` is not a whole number of frames).
  void advance_by(qint64 ms);
  // Time since the driver last started, as Qt's own driver counts it: the animation
  // timer adds it to where it stood when the driver started.
  qint64 elapsed() const override { return elapsed_ - started_at_; }
  void start() override {
    started_at_ = elapsed_;
    QAnimationDriver::start();
  }

 private:
  qint64 elapsed_ = 0;
  qint64 started_at_ = 0;
};

}  // namespace kuvo_ui_bench
