#pragma once
// A UiLoop for in-process tests: posts from any thread queue up while it is open; the
// test thread runs them, waiting a bounded time for the ones it expects.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "src/core/loop/ui_loop.h"

namespace kuvo_client::testing {

class QueueLoop final : public UiLoop {
 public:
  bool post(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    if (!open_) return false;
    tasks_.push_back(std::move(task));
    changed_.notify_all();
    return true;
  }
  void quit() override { close(); }
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
    tasks_.clear();
  }

  // Runs `count` closures, waiting for each at most `limit`; false when one did not come.
  bool run(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    for (std::size_t i = 0; i < count; ++i) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return !tasks_.empty(); })) return false;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
    return true;
  }

  // Waits until `count` closures are queued (a closed loop never gets them).
  bool wait_queued(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return tasks_.size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  bool open_ = true;
};

}  // namespace kuvo_client::testing
