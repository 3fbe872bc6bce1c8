#include "kuvo-common/runtime/detail/task_registry.h"

#include <vector>

namespace kuvo_common::runtime::detail {

void TaskRegistry::add(Key key, std::function<void()> abort) {
  std::lock_guard lock(mutex_);
  live_.emplace(key, std::move(abort));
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
  std::vector<std::function<void()>> aborts;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, abort] : live_) aborts.push_back(abort);
  }
  // Outside the lock: an abort may finish its task at once, which removes it here.
  for (auto& abort : aborts) abort();
  std::unique_lock lock(mutex_);
  return emptied_.wait_for(lock, limit, [&] { return live_.empty(); });
}

}  // namespace kuvo_common::runtime::detail
