#pragma once
// Runs one coroutine to its end on the calling thread (tests only). All calls share one
// io_context, so sockets made in one call stay usable in the next.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <optional>

namespace kuvo_transport::testing {

inline asio::io_context& test_io() {
  static asio::io_context io;
  return io;
}

template <class T>
T run_coro(asio::awaitable<T> body) {
  asio::io_context& io = test_io();
  std::optional<T> value;
  std::exception_ptr error;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { value.emplace(co_await std::move(body)); },
      [&](std::exception_ptr e) { error = e; });
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

}  // namespace kuvo_transport::testing
