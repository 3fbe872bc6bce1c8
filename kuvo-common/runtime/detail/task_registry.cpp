/*
 * Tracks tasks by key through weak references, so being listed keeps no task alive. The mutex
 * guards the map alone: calls into tasks go through a snapshot of strong references, taken under
 * the lock and used after its release.
 */
#include "kuvo-common/runtime/detail/task_registry.h"

#include <vector>

#include "kuvo-common/runtime/task.h"

namespace kuvo_common::runtime::detail {

void TaskRegistry::add(Key key, std::weak_ptr<TaskCore> task) {
  std::lock_guard lock(mutex_);
  // A key already present keeps its first entry, as emplace does not overwrite.
  live_.emplace(key, std::move(task));
}

void TaskRegistry::remove(Key key) {
  std::lock_guard lock(mutex_);
  live_.erase(key);
  if (live_.empty()) emptied_.notify_all();
}

std::size_t TaskRegistry::size() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

bool TaskRegistry::abort_all_and_wait(std::chrono::milliseconds limit) {
  // Outside the lock: an abort may finish its task at once, which removes it here.
  for (auto& task : live_tasks()) task->abort();
  std::unique_lock lock(mutex_);
  // The predicate is tested before sleeping, so removals made during the aborts are not missed.
  return emptied_.wait_for(lock, limit, [&] { return live_.empty(); });
}

void TaskRegistry::release_executors() {
  for (auto& task : live_tasks()) task->release_executor();
}

std::vector<std::shared_ptr<TaskCore>> TaskRegistry::live_tasks() const {
  std::vector<std::shared_ptr<TaskCore>> tasks;
  std::lock_guard lock(mutex_);
  for (const auto& [key, weak] : live_) {
    if (auto task = weak.lock()) tasks.push_back(std::move(task));
  }
  return tasks;
}

}  // namespace kuvo_common::runtime::detail
