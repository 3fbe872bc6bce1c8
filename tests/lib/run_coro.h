#pragma once
// Coroutine runners for tests. run_coro runs one coroutine to its end on the calling
// thread (whose network namespace its sockets get); all its calls share one io_context,
// so sockets made in one call stay usable in the next. CoroThread keeps an io_context
// running on a thread of its own, optionally inside a namespace, for state that
// outlives one call (a session and its reader task).
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>

#include "tests/lib/netns.h"

namespace kuvo_test {

inline asio::io_context& test_io() {
  static asio::io_context io;
  return io;
}

template <class T>
T run_coro(asio::awaitable<T> body) {
  asio::io_context& io = test_io();
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr error;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(body);
          value.emplace(true);
        } else {
          value.emplace(co_await std::move(body));
        }
      },
      [&](std::exception_ptr e) { error = e; });
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

class CoroThread {
 public:
  CoroThread() : thread_([this] { io_.run(); }) {}
  explicit CoroThread(const Netns& ns)
      : thread_([this, &ns] {
          EnterNetns in(ns);
          io_.run();
        }) {}
  ~CoroThread() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  CoroThread(const CoroThread&) = delete;
  CoroThread& operator=(const CoroThread&) = delete;

  template <class T>
  T run(asio::awaitable<T> body) {
    return asio::co_spawn(io_, std::move(body), asio::use_future).get();
  }
  // Where the tasks of whatever the test builds run (a node client, say).
  asio::io_context::executor_type executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::thread thread_;
};

}  // namespace kuvo_test
