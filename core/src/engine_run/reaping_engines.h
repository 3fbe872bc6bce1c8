#pragma once
// The engines a reaper still waits for: they said "stopped" and are on their way out as
// the service's own children, so the orphan clean-up must leave them alone.
#include <sys/types.h>

#include <mutex>
#include <vector>

namespace kuvocore {

class ReapingEngines {
 public:
  void add(pid_t pid);
  void remove(pid_t pid);
  std::vector<pid_t> pids() const;

 private:
  mutable std::mutex lock_;
  std::vector<pid_t> pids_;
};

}  // namespace kuvocore
