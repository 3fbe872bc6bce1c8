/*
 * Keeps a group of running tasks in a map keyed by increasing ids. A finishing task calls reap,
 * which removes it and raises unreported, a count that join_next draws down by one per task, so it
 * tells that a task ended but not which. join_all instead waits for the map to be empty and leaves
 * that count alone.
 */
#include "kuvo-common/runtime/task_set.h"

#include <asio/use_awaitable.hpp>
#include <vector>

namespace kuvo_common::runtime {

TaskSet::TaskSet(asio::any_io_executor executor)
    : executor_(std::move(executor)), core_(std::make_shared<Core>()) {}

TaskSet::~TaskSet() { abort_all(); }

TaskSet::TaskId TaskSet::spawn(asio::awaitable<void> body) {
  auto state = detail::start_task(executor_, std::move(body));
  TaskId id;
  {
    std::lock_guard lock(core_->mutex);
    id = core_->next_id++;
    core_->tasks.emplace(id, state);
  }
  // Registered after the insertion, so a task that has already ended is reaped at once and finds
  // its entry. The weak pointer avoids a cycle, since the core owns the task and the task owns
  // this callback.
  state->on_finish([weak = std::weak_ptr<Core>(core_), id] {
    if (auto core = weak.lock()) core->reap(id);
  });
  return id;
}

void TaskSet::Core::reap(TaskId id) {
  std::shared_ptr<detail::TaskCore> task;  // released outside the lock
  std::lock_guard lock(mutex);
  auto it = tasks.find(id);
  if (it == tasks.end()) return;
  task = std::move(it->second);
  tasks.erase(it);
  ++unreported;
  report_locked();
  if (tasks.empty()) {
    while (auto waiter = idle_waiters.pop()) waiter->fulfil(true);
  }
}

// Call with the mutex held. One ended task wakes one waiter: with 3 unreported and 2 waiting, both
// wake and 1 stays for a later join_next.
void TaskSet::Core::report_locked() {
  while (unreported > 0 && !next_waiters.empty()) {
    --unreported;
    next_waiters.pop()->fulfil(true);
  }
}

bool TaskSet::abort(TaskId id) {
  std::shared_ptr<detail::TaskCore> task;
  {
    std::lock_guard lock(core_->mutex);
    auto it = core_->tasks.find(id);
    if (it == core_->tasks.end()) return false;
    task = it->second;
  }
  task->abort();
  return true;
}

void TaskSet::abort_all() {
  std::vector<std::shared_ptr<detail::TaskCore>> tasks;
  {
    std::lock_guard lock(core_->mutex);
    for (const auto& [id, task] : core_->tasks) tasks.push_back(task);
  }
  for (const auto& task : tasks) task->abort();
}

std::size_t TaskSet::size() const {
  std::lock_guard lock(core_->mutex);
  return core_->tasks.size();
}

asio::awaitable<bool> TaskSet::join_next() {
  std::shared_ptr<Core> core = core_;
  detail::WaitHost<bool> host{&core->mutex, &core->next_waiters, core.get(),
                              [](void* owner, bool&& reported) {
                                // A report handed back goes into the count again and on to the
                                // next waiter; false took nothing from it.
                                if (reported) {
                                  auto* raw = static_cast<Core*>(owner);
                                  ++raw->unreported;
                                  raw->report_locked();
                                }
                              }};
  auto wait = detail::async_wait<bool>(
      host, core,
      [raw = core.get()](detail::Waiter<bool>&) -> std::optional<bool> {
        // Checked before the empty map, so tasks that ended earlier still yield true.
        if (raw->unreported > 0) {
          --raw->unreported;
          return true;
        }
        if (raw->tasks.empty()) return false;
        return std::nullopt;
      },
      1, asio::use_awaitable);
  co_return co_await std::move(wait);
}

asio::awaitable<void> TaskSet::join_all() {
  std::shared_ptr<Core> core = core_;
  detail::WaitHost<bool> host{&core->mutex, &core->idle_waiters};
  auto wait = detail::async_wait<bool>(
      host, core,
      [raw = core.get()](detail::Waiter<bool>&) -> std::optional<bool> {
        if (raw->tasks.empty()) return true;
        return std::nullopt;
      },
      1, asio::use_awaitable);
  co_await std::move(wait);
}

asio::awaitable<bool> TaskSet::join_all_with_limit(Clock& clock, Clock::Duration limit) {
  auto wait = with_timeout(clock, limit, join_all());
  auto all = co_await std::move(wait);
  if (all) co_return true;
  // This only requests the aborts; tasks may still be unwinding when false is returned.
  abort_all();
  co_return false;
}

}  // namespace kuvo_common::runtime
