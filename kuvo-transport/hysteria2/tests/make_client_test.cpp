// The client as the build makes it: the socket's buffers as the kernel reports them,
// and the refusals of the construction.
#include "kuvo-transport/hysteria2/make_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/io_context.hpp>

#include "kuvo-common/socket/open_socket.h"

namespace kuvo_transport {
namespace {

TEST(MakeHysteria2Client, SocketBuffersReadBack) {
  asio::io_context io;
  asio::ip::udp::socket socket(io);
  ASSERT_FALSE(kuvo_common::open_socket(socket, asio::ip::udp::v4()));
  const SocketBuffers got = enlarge_socket_buffers(socket.native_handle(), kHysteria2SocketBuffer);
  if (geteuid() == 0) {
    // Forced past the system's cap; the kernel reports twice what it was asked.
    EXPECT_GE(got.receive, kHysteria2SocketBuffer);
    EXPECT_GE(got.send, kHysteria2SocketBuffer);
  } else {
    EXPECT_GT(got.receive, 0);
    EXPECT_GT(got.send, 0);
  }
}

TEST(MakeHysteria2Client, BuildsWithAndWithoutObfuscation) {
  asio::io_context io;
  Hysteria2Settings settings;
  settings.node = {kuvo_common::IpAddr::v4(127, 0, 0, 1), 443};
  settings.server_name = "node.test";
  for (const std::optional<std::string>& obfs :
       {std::optional<std::string>(), std::optional<std::string>("ob")}) {
    settings.obfs_password = obfs;
    EXPECT_TRUE(make_hysteria2_client(settings, io.get_executor(), nullptr));
  }
  auto refused = make_hysteria2_client(settings, asio::any_io_executor(), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(kuvo_common::fmt_engine_error(refused.error()), "hysteria2: нет среды выполнения для QUIC");
}

}  // namespace
}  // namespace kuvo_transport
