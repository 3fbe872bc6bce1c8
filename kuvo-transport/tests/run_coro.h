#pragma once
// Runs one coroutine to its end on a private io_context (tests only).
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <optional>

namespace kuvo_transport::testing {

template <class T>
T run_coro(asio::awaitable<T> body) {
  asio::io_context io;
  std::optional<T> value;
  std::exception_ptr error;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { value.emplace(co_await std::move(body)); },
      [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

}  // namespace kuvo_transport::testing
