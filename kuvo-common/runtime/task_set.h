#pragma once
// A set of tasks that go together (the flows of one tunnel run, its keepers and
// savers). Finished tasks leave the set by themselves; their results are dropped.
// Dropping the set, or abort_all(), aborts every task still in it.
//
//   TaskSet flows(executor);
//   flows.spawn(tcp_flow_task(instance, conn));
//   ...
//   if (!flows.empty()) co_await flows.join_next();   // a flow has ended
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "kuvo-common/runtime/clock.h"
#include "kuvo-common/runtime/detail/wait_queue.h"
#include "kuvo-common/runtime/task.h"

namespace kuvo_common::runtime {

class TaskSet {
 public:
  using TaskId = std::uint64_t;

  explicit TaskSet(asio::any_io_executor executor);
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  TaskId spawn(asio::awaitable<void> body);
  // Aborts one task; false when it is no longer in the set.
  bool abort(TaskId id);
  void abort_all();

  std::size_t size() const;
  bool empty() const { return size() == 0; }

  // Resumes when a task of the set has ended since the last call: true. Returns false
  // at once when the set is empty and no ended task is left to report, so wait on it
  // only while the set is not empty.
  asio::awaitable<bool> join_next();
  // Resumes when the set is empty.
  asio::awaitable<void> join_all();
  // join_all for at most `limit`; past it the remaining tasks are aborted (not waited
  // for) and the result is false.
  asio::awaitable<bool> join_all_with_limit(Clock& clock, Clock::Duration limit);

 private:
  struct Core {
    mutable std::mutex mutex;
    std::map<TaskId, std::shared_ptr<detail::TaskCore>> tasks;
    TaskId next_id = 0;
    std::size_t unreported = 0;
    detail::WaitList<bool> next_waiters;
    detail::WaitList<bool> idle_waiters;
    void reap(TaskId id);
    void report_locked();
  };

  asio::any_io_executor executor_;
  std::shared_ptr<Core> core_;
};

}  // namespace kuvo_common::runtime
