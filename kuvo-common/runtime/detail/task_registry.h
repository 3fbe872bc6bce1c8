#pragma once
// The set of live tasks of one runtime, so that shutdown can abort them all and wait
// for them to unwind before the worker threads stop.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace kuvo_common::runtime::detail {

class TaskCore;

class TaskRegistry {
 public:
  using Key = const void*;

  void add(Key key, std::weak_ptr<TaskCore> task);
  void remove(Key key);
  std::size_t size() const;
  // Aborts every live task and waits until all have ended or `limit` has passed;
  // true when none is left.
  bool abort_all_and_wait(std::chrono::milliseconds limit);
  // The runtime's contexts are going away: tasks still live let go of their strands,
  // whose service dies with the context, while their handles may live on.
  void release_executors();

 private:
  std::vector<std::shared_ptr<TaskCore>> live_tasks() const;

  mutable std::mutex mutex_;
  std::condition_variable emptied_;
  std::unordered_map<Key, std::weak_ptr<TaskCore>> live_;
};

}  // namespace kuvo_common::runtime::detail
