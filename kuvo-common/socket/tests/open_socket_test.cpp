/*
 * Opens a UDP socket, a listening acceptor and a TCP client through open_socket, takes the
 * client's connection with accept_socket, then reads the descriptor flags of all four.
 */
#include "kuvo-common/socket/open_socket.h"

#include <fcntl.h>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

namespace kuvo_common {
namespace {

using asio::ip::tcp;
using asio::ip::udp;

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Helper programs start while these are open: none may pass to them.
TEST(OpenSocket, EverySocketIsCloseOnExecFromTheStart) {
  asio::io_context io;
  udp::socket datagrams(io);
  ASSERT_FALSE(open_socket(datagrams, udp::v6()));
  tcp::acceptor acceptor(io);
  ASSERT_FALSE(open_socket(acceptor, tcp::v4()));
  // Port 0 lets the kernel pick a free port; the client below reads it back from local_endpoint().
  acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  acceptor.listen();

  tcp::socket waiting(io);
  // Nobody has connected yet, so accept_socket returns before assigning a descriptor and `waiting`
  // stays closed.
  EXPECT_EQ(accept_socket(acceptor, waiting), asio::error::would_block);
  EXPECT_FALSE(waiting.is_open());

  tcp::socket client(io);
  ASSERT_FALSE(open_socket(client, tcp::v4()));
  asio::error_code connecting;
  client.connect(acceptor.local_endpoint(), connecting);
  tcp::socket accepted(io);
  asio::error_code taken = asio::error::would_block;
  // `connecting` is not examined: a failed connection shows up as `taken` still being would_block
  // after 1000 tries.
  for (int i = 0; i < 1000 && taken == asio::error::would_block; ++i)
    taken = accept_socket(acceptor, accepted);
  ASSERT_FALSE(taken) << taken.message();

  for (int fd : {datagrams.native_handle(), acceptor.native_handle(), client.native_handle(),
                 accepted.native_handle()}) {
    EXPECT_TRUE(close_on_exec(fd)) << fd;
  }
}

}  // namespace
}  // namespace kuvo_common
