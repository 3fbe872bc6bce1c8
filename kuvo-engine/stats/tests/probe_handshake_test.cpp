// The /ping handshake's timing over loopback: the first flight counts from when it was
// handed to the socket, however late the write's completion runs.
#include "kuvo-engine/stats/probe_handshake.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <thread>

namespace kuvoengine::stats {
namespace {

using asio::ip::tcp;

TEST(ProbeHandshake, TheRoundTripIncludesAWriteWhoseCompletionRunsLate) {
  // A node that answers the first flight at once (not with TLS: the probe times the
  // first round trip whatever the handshake's outcome).
  asio::io_context node_io;
  tcp::acceptor acceptor(node_io, {asio::ip::address_v4::loopback(), 0});
  std::thread node([&] {
    tcp::socket peer(node_io);
    acceptor.accept(peer);
    std::array<char, 64> flight{};
    asio::error_code ec;
    peer.read_some(asio::buffer(flight), ec);
    asio::write(peer, asio::buffer(std::string_view("HTTP/1.1 400 Bad Request\r\n\r\n")), ec);
    peer.shutdown(tcp::socket::shutdown_send, ec);
    peer.read_some(asio::buffer(flight), ec);
  });

  auto handshake = tls_probe_handshakes()();
  ASSERT_TRUE(handshake);
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(acceptor.local_endpoint());
  ProbeTiming timing;
  constexpr auto kBusy = std::chrono::milliseconds(60);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // A busy machine: other work queued ahead of the first write's completion, which
        // the handshake queues only after this.
        asio::post(io, [&] { std::this_thread::sleep_for(kBusy); });
        co_await handshake->run(socket, "localhost", timing);
      },
      asio::detached);
  io.run();
  node.join();

  // The flight left before the busy stretch and the answer was read after it.
  EXPECT_GE(timing.round_trip_ms(), kBusy.count());
}

}  // namespace
}  // namespace kuvoengine::stats
