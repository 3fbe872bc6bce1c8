/*
 * Gates posting to Qt's event loop: run() opens the gate, and post() queues a closure only while
 * it is open.
 */
#include "src/core/loop/qt_ui_loop.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace kuvo_client {

QtUiLoop::QtUiLoop() = default;

QtUiLoop::~QtUiLoop() {
  std::lock_guard lock(mutex_);
  running_ = false;
}

int QtUiLoop::run() {
  {
    std::lock_guard lock(mutex_);
    running_ = true;
  }
  // Runs without the lock, since closures executed in the loop may call post() themselves.
  const int status = QCoreApplication::exec();
  std::lock_guard lock(mutex_);
  running_ = false;
  ++run_;
  return status;
}

bool QtUiLoop::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (!running_) return false;
  const std::uint64_t run = run_.load();
  // Queued events of one sender run in posting order on the receiver's thread.
  QMetaObject::invokeMethod(
      &receiver_,
      [this, run, task = std::move(task)] {
        // A closure queued in run 0 but delivered in a later one finds `run_` at 1 or more and is
        // skipped.
        if (run_.load() == run) task();
      },
      Qt::QueuedConnection);
  return true;
}

void QtUiLoop::quit() { QCoreApplication::exit(0); }

}  // namespace kuvo_client
