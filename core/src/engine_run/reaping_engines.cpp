/*
 * Keeps a list of process ids behind one mutex; readers get a copy and hold no lock afterwards.
 */
#include "core/src/engine_run/reaping_engines.h"

#include <algorithm>

namespace kuvocore {

void ReapingEngines::add(pid_t pid) {
  const std::lock_guard hold(lock_);
  pids_.push_back(pid);
}

void ReapingEngines::remove(pid_t pid) {
  const std::lock_guard hold(lock_);
  // Erases one entry at most; an unknown pid changes nothing.
  if (const auto found = std::ranges::find(pids_, pid); found != pids_.end()) pids_.erase(found);
}

std::vector<pid_t> ReapingEngines::pids() const {
  const std::lock_guard hold(lock_);
  return pids_;
}

}  // namespace kuvocore
