#pragma once
// Helpers of the naive tests with real peers in a namespace: an echo server, waiting for
// a listener, and a fresh set of test certificates.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/lib/netns.h"

namespace kuvo_transport::naive::testing {

inline asio::awaitable<void> echo_session(asio::ip::tcp::socket s) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    std::error_code ec;
    const std::size_t n =
        co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  std::error_code ignored;
  s.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

inline asio::awaitable<void> echo_server(asio::ip::tcp::acceptor acceptor) {
  for (;;) {
    auto s = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor.get_executor(), echo_session(std::move(s)), asio::detached);
  }
}

// Waits up to 5 s for something to listen on 127.0.0.1:port.
inline bool wait_listening(std::uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    std::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Writes the test certificate set into `dir` (good.pem and good.key among them).
inline bool make_test_certs(const std::string& dir) {
  return kuvo_test::run_command({"/usr/bin/python3", "-c",
                                 "import sys; sys.path.insert(0, 'tests/fixtures'); import tls_certs; "
                                 "tls_certs.make_set(sys.argv[1])",
                                 dir}) == 0;
}

}  // namespace kuvo_transport::naive::testing
