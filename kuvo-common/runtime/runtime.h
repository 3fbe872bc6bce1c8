#pragma once
// The engine's asynchronous runtime: one io_context served by N worker threads named
// "kuvo" (the engine uses 2), a blocking pool for spawn_blocking(), and block_on() to
// run the engine's main coroutine on the calling thread. A worker that runs out of
// work keeps polling for 50 µs before it sleeps (hand-offs between the workers then
// skip a thread wake-up); idle, it sleeps.
//
//   auto runtime = Runtime::create(2);
//   if (!runtime) { ... "рантайм: {}" ... }
//   int code = (*runtime)->block_on(control_loop(path));
//
// block_on runs its coroutine on the calling thread (it may block there: the workers
// go on serving every spawned task); tasks that it spawns go to the workers.
// shutdown() (also run by the destructor) aborts every live task, waits up to
// kShutdownGrace for them to unwind, waits for running blocking jobs, then stops and
// joins the workers.
//
// The kit, one header each: task.h (spawn, Task), task_set.h, channel.h (with permits),
// oneshot.h, watch.h, notify.h, semaphore.h, async_mutex.h, select.h, with_timeout.h,
// clock.h (SystemClock, ManualClock), spawn_blocking.h, read_varint.h. Every wait is
// cancellable (task abort, select, with_timeout, asio's awaitable operators) and a
// cancelled wait takes nothing.
//
// g++ 12 trap: a lambda with captures, or an aggregate temporary that owns something
// (Foo{std::string, ...}), written inside a co_await expression is destroyed twice.
// Build such values into a named variable first, then co_await.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "kuvo-common/runtime/blocking_pool.h"
#include "kuvo-common/runtime/detail/task_registry.h"
#include "kuvo-common/runtime/task.h"

namespace kuvo_common::runtime {

class Runtime {
 public:
  static constexpr std::chrono::seconds kShutdownGrace{5};

  // Starts the workers; the error text says why the threads could not be made.
  static std::expected<std::unique_ptr<Runtime>, std::string> create(std::size_t workers,
                                                                     std::string thread_name = "kuvo");
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The workers' executor: give it to spawn(), TaskSet, sockets and timers.
  asio::any_io_executor executor() { return context_.get_executor(); }
  std::size_t workers() const { return threads_.size(); }

  template <class T>
  Task<T> spawn(asio::awaitable<T> body) {
    return runtime::spawn(executor(), std::move(body));
  }

  // Runs `body` to its end on the calling thread and returns its value (rethrowing
  // its exception). Not from a worker thread.
  template <class T>
  T block_on(asio::awaitable<T> body) {
    using V = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    std::optional<V> value;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(main_context_, std::move(body), [&](std::exception_ptr e, auto... v) {
      error = std::move(e);
      if (!error) value.emplace(std::move(v)...);
      done = true;
      main_context_.stop();
    });
    main_context_.restart();
    while (!done) {
      main_context_.run();
      main_context_.restart();
    }
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
  }

  void shutdown();

 private:
  explicit Runtime(std::string thread_name);
  void start_workers(std::size_t count);

  std::string thread_name_;
  std::shared_ptr<BlockingPool> pool_;
  std::shared_ptr<detail::TaskRegistry> registry_;
  asio::io_context context_;
  asio::io_context main_context_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  bool shut_down_ = false;
};

}  // namespace kuvo_common::runtime
