#pragma once
// One io_context stepped by the test thread: coroutines run only when the test settles
// them, so interleavings are deterministic and timed behaviour waits on a manual clock.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>

namespace kuvo_test {

struct Stepper {
  asio::io_context context{1};

  template <class T>
  std::future<T> start(asio::awaitable<T> body) {
    return asio::co_spawn(context, std::move(body), asio::use_future);
  }
  // Runs everything that is ready until nothing is, `rounds` times over: later rounds
  // pick up completions that other threads (the blocking pool) posted meanwhile.
  void settle(int rounds = 1) {
    for (int i = 0; i < rounds; ++i) {
      context.restart();
      context.poll();
    }
  }
  template <class T>
  static bool ready(const std::future<T>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
};

}  // namespace kuvo_test
