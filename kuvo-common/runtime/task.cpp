/*
 * Tracks one task from Running to its final status and wakes whoever waits for that. The mutex
 * guards the status, strand, joiners and callbacks, whereas the cancellation signal is emitted
 * only on the strand, so abort posts there. finish settles the state under the lock, then runs the
 * callbacks outside it.
 */
#include "kuvo-common/runtime/task.h"

#include <asio/post.hpp>
#include <asio/system_error.hpp>

namespace kuvo_common::runtime::detail {

void TaskCore::abort() {
  if (abort_requested_.exchange(true)) return;
  asio::any_io_executor strand;
  {
    std::lock_guard lock(mutex_);
    if (status_ != TaskStatus::Running || !strand_) return;
    strand = strand_;
  }
  // The task may end before this runs, hence the second check.
  asio::post(strand, [self = shared_from_this()] {
    if (!self->is_finished()) self->signal_.emit(asio::cancellation_type::all);
  });
}

void TaskCore::release_executor() {
  // Declared before the lock, so the old strand is destroyed after unlocking.
  asio::any_io_executor strand;
  std::lock_guard lock(mutex_);
  strand.swap(strand_);
}

bool TaskCore::is_finished() const {
  std::lock_guard lock(mutex_);
  return status_ != TaskStatus::Running;
}

TaskStatus TaskCore::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void TaskCore::finish(std::exception_ptr error) {
  std::vector<std::function<void()>> callbacks;
  asio::any_io_executor strand;  // dropped here, on the strand, while its runtime runs
  {
    std::lock_guard lock(mutex_);
    strand.swap(strand_);
    if (!error) {
      status_ = TaskStatus::Completed;
    } else {
      // An exception after an abort request counts as Aborted, whatever it was; a coroutine that
      // returns normally is Completed even then.
      status_ = abort_requested_ ? TaskStatus::Aborted : TaskStatus::Failed;
    }
    while (auto joiner = joiners_.pop()) joiner->fulfil(true);
    callbacks.swap(on_finish_);
  }
  for (auto& callback : callbacks) callback();
}

void TaskCore::on_finish(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    if (status_ == TaskStatus::Running) {
      on_finish_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

asio::awaitable<void> TaskCore::wait_finished() {
  std::shared_ptr<TaskCore> self = shared_from_this();
  WaitHost<bool> host{&mutex_, &joiners_};
  auto wait = async_wait<bool>(
      host, self,
      [raw = self.get()](Waiter<bool>&) -> std::optional<bool> {
        if (raw->status_ != TaskStatus::Running) return true;
        return std::nullopt;
      },
      1, asio::use_awaitable);
  co_await std::move(wait);
}

}  // namespace kuvo_common::runtime::detail
