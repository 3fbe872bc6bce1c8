#pragma once
// Tasks: coroutines running on their own on the runtime's worker threads.
//
//   Task<int> task = spawn(executor, count_lines(path));
//   JoinResult<int> lines = co_await task.join();   // value, or Aborted / Failed
//
// spawn() puts the task on the runtime that `executor` belongs to (a coroutine
// blocked on by Runtime::block_on spawns onto the workers), each task on a strand of
// its own. The Task handle aborts the task when it is dropped (detach() lets it run
// on without a handle). abort() cancels whatever the task awaits at that moment and
// every later wait (operation_aborted is thrown inside it); a task cannot be stopped
// while it runs synchronous code. An exception that escapes the task's coroutine ends
// it as Failed; it never reaches the joiner.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "kuvo-common/runtime/clock.h"
#include "kuvo-common/runtime/detail/executors.h"
#include "kuvo-common/runtime/detail/runtime_service.h"
#include "kuvo-common/runtime/detail/wait_queue.h"
#include "kuvo-common/runtime/with_timeout.h"

namespace kuvo_common::runtime {

enum class JoinError : std::uint8_t {
  Aborted,  // abort() (or the end of its task set or runtime) stopped it
  Failed,   // an exception escaped the coroutine
};

template <class T>
using JoinResult = std::expected<T, JoinError>;

// The executor of the workers that run tasks spawned from `executor`, also when
// `executor` is the runtime's main thread: I/O objects made with it are served by the
// workers' own reactor, so their wake-ups need no hand-over between threads.
inline asio::any_io_executor worker_executor(const asio::any_io_executor& executor) {
  return detail::runtime_service(executor).spawn_executor(executor);
}

namespace detail {

enum class TaskStatus : std::uint8_t { Running, Completed, Aborted, Failed };

// The part of a task's state that does not depend on its value type.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  explicit TaskCore(asio::any_io_executor strand) : strand_(std::move(strand)) {}
  virtual ~TaskCore() = default;

  asio::cancellation_slot cancellation_slot() { return signal_.slot(); }
  // Any thread. The signal is emitted on the task's strand, where its waits live.
  void abort();
  bool is_finished() const;
  TaskStatus status() const;
  // Called once, on the strand, when the coroutine has ended. Lets go of the strand:
  // the handle may outlive the runtime, whose strand service the strand points into.
  void finish(std::exception_ptr error);
  // Lets go of the strand without finishing; the runtime is going away.
  void release_executor();
  // fn runs when the task ends (at once if it has ended). Any thread.
  void on_finish(std::function<void()> fn);
  // Resumes when the task has ended.
  asio::awaitable<void> wait_finished();

 protected:
  mutable std::mutex mutex_;

 private:
  asio::any_io_executor strand_;      // empty once finished or released
  asio::cancellation_signal signal_;  // used on the strand only
  std::atomic<bool> abort_requested_{false};
  TaskStatus status_ = TaskStatus::Running;
  WaitList<bool> joiners_;
  std::vector<std::function<void()>> on_finish_;
};

template <class T>
class TaskState final : public TaskCore {
 public:
  using TaskCore::TaskCore;
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
};

// Starts `body` on a new strand of the runtime that `executor` belongs to.
template <class T>
std::shared_ptr<TaskState<T>> start_task(const asio::any_io_executor& executor, asio::awaitable<T> body) {
  RuntimeService& service = runtime_service(executor);
  asio::any_io_executor strand = make_strand_on(service.spawn_executor(executor));
  auto state = std::make_shared<TaskState<T>>(strand);
  std::shared_ptr<TaskRegistry> registry = service.registry();
  registry->add(state.get(), std::weak_ptr<TaskCore>(state));
  state->on_finish([registry, key = state.get()] { registry->remove(key); });
  asio::co_spawn(strand, std::move(body),
                 asio::bind_cancellation_slot(state->cancellation_slot(),
                                              [state](std::exception_ptr error, auto... value) {
                                                if (!error) state->value.emplace(std::move(value)...);
                                                state->finish(std::move(error));
                                              }));
  return state;
}

}  // namespace detail

template <class T>
class Task {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      abort();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Task() { abort(); }

  bool valid() const { return state_ != nullptr; }
  void abort() {
    if (state_) state_->abort();
  }
  bool is_finished() const { return state_ && state_->is_finished(); }
  // Lets the task run on without this handle.
  void detach() { state_.reset(); }

  // Waits for the end of the task; its value is moved out, so join once.
  asio::awaitable<JoinResult<T>> join() {
    std::shared_ptr<detail::TaskState<T>> state = state_;
    co_await state->wait_finished();
    co_return take(*state);
  }

  // Waits at most `limit`; past it, aborts the task and returns nullopt without
  // waiting for it to unwind.
  asio::awaitable<std::optional<JoinResult<T>>> join_with_limit(Clock& clock, Clock::Duration limit) {
    std::shared_ptr<detail::TaskState<T>> state = state_;
    auto wait = with_timeout(clock, limit, state->wait_finished());
    auto ended = co_await std::move(wait);
    if (!ended) {
      state->abort();
      co_return std::nullopt;
    }
    co_return take(*state);
  }

 private:
  static JoinResult<T> take(detail::TaskState<T>& state) {
    switch (state.status()) {
      case detail::TaskStatus::Aborted: return std::unexpected(JoinError::Aborted);
      case detail::TaskStatus::Failed: return std::unexpected(JoinError::Failed);
      default: break;
    }
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*state.value);
    }
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts a task; see the top of this file.
template <class T>
Task<T> spawn(const asio::any_io_executor& executor, asio::awaitable<T> body) {
  return Task<T>(detail::start_task(executor, std::move(body)));
}

}  // namespace kuvo_common::runtime
