#pragma once
// A controller over the headless window with a real Qt loop (the service link's readers
// post to it), manual timers and a poll clock that never sleeps, for tests of the link
// and of start-up. Steps run inside the loop: a post made while no loop runs is dropped,
// as the client's loop drops it.
#include <stdlib.h>

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "src/core/app/app_controller.h"
#include "src/core/log/client_log.h"
#include "src/core/loop/manual_timer_service.h"
#include "src/core/loop/qt_ui_loop.h"
#include "src/core/tests/temp_folder.h"
#include "src/core/tests/test_application.h"
#include "src/core/window/headless_window_host.h"

namespace kuvo_client::testing {

// One loop for the whole test program: reader threads may still post to it after a
// test ended, so it is never destroyed.
inline QtUiLoop& shared_loop() {
  static auto* loop = new QtUiLoop;
  return *loop;
}

// Deadlines pass at once: a wait moves the time to its deadline.
class JumpingPollClock final : public kuvo_common::PollClock {
 public:
  TimePoint now() override { return now_; }
  bool wait_until(TimePoint deadline) override {
    if (deadline > now_) now_ = deadline;
    return true;
  }
  std::chrono::nanoseconds waited() const { return now_ - TimePoint{}; }

 private:
  TimePoint now_{};
};

// The process's log goes to one file below the temporary folder; since() reads what
// was written after a mark.
class LogFile {
 public:
  static LogFile& get() {
    static LogFile log;
    return log;
  }
  std::size_t mark() const { return read_file(path_).size(); }
  std::string since(std::size_t mark) const { return read_file(path_).substr(mark); }

 private:
  LogFile() {
    path_ = folder_.path() / "kuvo.log";
    ::setenv("KUVO_LOG", path_.c_str(), 1);
    open_log_file();
  }
  TempFolder folder_;
  std::filesystem::path path_;
};

class ControllerHarness {
 public:
  // With `jump_deadlines`, waiting for the service's end passes its limit at once.
  explicit ControllerHarness(std::filesystem::path core_program, bool jump_deadlines = false) {
    LogFile::get();
    window = std::make_shared<HeadlessMainWindow>();
    controller = std::make_shared<AppController>(
        ControllerServices{.loop = shared_loop(),
                           .timers = timers,
                           .clock = clock,
                           .poll_clock = jump_deadlines ? static_cast<kuvo_common::PollClock&>(poll_clock)
                                                        : system_poll_clock,
                           .core_program = std::move(core_program),
                           .usable_screen_size = [this] { return screen; }},
        window);
    AppControllerSlot::install(controller);
  }
  ~ControllerHarness() {
    // A child still running is stopped without waiting.
    controller->quitting = true;
    AppControllerSlot::clear();
  }

  // Runs the loop until every step has run; a step runs once its condition holds.
  // False when `limit` passed first.
  struct Step {
    std::function<bool()> ready;
    std::function<void()> action;
  };
  bool run(std::deque<Step> steps, std::chrono::seconds limit = std::chrono::seconds(20)) {
    bool finished = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      while (!steps.empty() && steps.front().ready()) {
        auto action = std::move(steps.front().action);
        steps.pop_front();
        if (action) action();
      }
      if (steps.empty()) {
        finished = true;
        shared_loop().quit();
      }
    });
    poll.start(2);
    QObject guard;  // the limit's timer goes with this run
    QTimer::singleShot(std::chrono::milliseconds(limit), &guard, [] { QCoreApplication::exit(1); });
    shared_loop().run();
    return finished;
  }

  TestApplication application;
  // What usable_screen_size answers.
  std::optional<QSize> screen = QSize(1920, 1080);
  ManualClock clock;
  ManualTimerService timers{clock};
  JumpingPollClock poll_clock;
  kuvo_common::SystemPollClock system_poll_clock;
  std::shared_ptr<HeadlessMainWindow> window;
  std::shared_ptr<AppController> controller;
};

inline std::function<bool()> always() {
  return [] { return true; };
}

}  // namespace kuvo_client::testing
