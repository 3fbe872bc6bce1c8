// The TLS stream's flush over loopback TCP to a peer that reads slowly: a flush that
// finds another one writing returns only once its own bytes are with the socket, so an
// operation that ends the socket's sending side right after it loses nothing.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <thread>
#include <vector>

#include "kuvo-tls/tls_stream_state.h"

namespace kuvo_tls {
namespace {

using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return bytes;
}

// Reads `fd` to its end after a pause, into `received`.
void read_slowly(int fd, Bytes& received) {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::array<std::uint8_t, 4096> chunk{};
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got <= 0) break;
    received.insert(received.end(), chunk.begin(), chunk.begin() + got);
  }
  ::close(fd);
}

TEST(TlsStreamFlush, AFlushThatFindsAnotherWritingWaitsUntilItsOwnBytesAreSent) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();
  // Small buffers, so that the first flush really waits for the peer.
  const int small = 16 * 1024;
  ASSERT_EQ(::setsockopt(client.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(::setsockopt(accepted.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  Bytes received;
  std::thread peer(read_slowly, accepted.release(), std::ref(received));

  bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  TlsStream::State state(bssl::UniquePtr<SSL>(SSL_new(ctx.get())), std::move(client), nullptr);
  // What the library queued for one operation (a read's answer), then for another (a
  // write and its close_notify) while the first is still on its way out.
  const Bytes first = pattern(128 * 1024, 1);
  const Bytes second = pattern(64 * 1024, 2);
  ASSERT_EQ(BIO_write(state.outbound, first.data(), static_cast<int>(first.size())), int(first.size()));

  std::optional<std::expected<void, kuvo_common::IoError>> first_sent, second_sent;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { first_sent = co_await state.flush(); }, asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        BIO_write(state.outbound, second.data(), static_cast<int>(second.size()));
        second_sent = co_await state.flush();
        // As shutdown does once its flush has returned.
        asio::error_code ec;
        state.socket.shutdown(tcp::socket::shutdown_send, ec);
      },
      asio::detached);
  io.run();
  peer.join();

  ASSERT_TRUE(first_sent && second_sent);
  EXPECT_TRUE(first_sent->has_value()) << first_sent->error().text();
  EXPECT_TRUE(second_sent->has_value()) << second_sent->error().text();
  Bytes expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

}  // namespace
}  // namespace kuvo_tls
