#pragma once
// The set of live tasks of one runtime, so that shutdown can abort them all and wait
// for them to unwind before the worker threads stop.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace kuvo_common::runtime::detail {

class TaskRegistry {
 public:
  using Key = const void*;

  void add(Key key, std::function<void()> abort);
  void remove(Key key);
  std::size_t size() const;
  // Aborts every live task and waits until all have ended or `limit` has passed;
  // true when none is left.
  bool abort_all_and_wait(std::chrono::milliseconds limit);

 private:
  mutable std::mutex mutex_;
  std::condition_variable emptied_;
  std::unordered_map<Key, std::function<void()>> live_;
};

}  // namespace kuvo_common::runtime::detail
