#pragma once
// UiLoop over the Qt application's event loop. Construct and run it on the UI thread,
// after the QCoreApplication (or QGuiApplication) exists.
#include <QObject>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "src/core/loop/ui_loop.h"

namespace kuvo_client {

class QtUiLoop final : public UiLoop {
 public:
  QtUiLoop();
  ~QtUiLoop() override;

  // Runs the application's event loop until quit; returns its exit status.
  int run();

  bool post(std::function<void()> task) override;
  void quit() override;

 private:
  // Lives on the UI thread; queued calls to it run there.
  QObject receiver_;
  std::mutex mutex_;
  // Counts runs: a closure queued in one run is dropped once that run is over.
  std::atomic<std::uint64_t> run_ = 0;
  bool running_ = false;
};

}  // namespace kuvo_client
