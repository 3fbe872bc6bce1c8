// The direct outbound between two namespaces: the client namespace's uplink is its
// veth towards the host namespace of the test peer.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <thread>

#include "kuvo-common/socket_protector.h"
#include "kuvo-transport/direct.h"
#include "kuvo-tun/system/bypass.h"
#include "tests/lib/netns.h"
#include "tests/lib/run_coro.h"

namespace kuvo_transport {
namespace {

using kuvo_common::IpAddr;
using kuvo_common::SocketAddr;
using kuvo_test::EnterNetns;
using kuvo_test::Netns;

TEST(DirectNetns, ConnectsBoundToTheUplinkWithTunedSocket) {
  if (!kuvo_test::running_as_root()) GTEST_SKIP() << "needs root";
  auto client = Netns::create("dcli");
  auto server = Netns::create("dsrv");
  ASSERT_TRUE(client && server);
  ASSERT_TRUE(kuvo_test::link_veth(**client, "10.78.0.1/24", **server, "10.78.0.2/24"));
  ASSERT_EQ((*client)->run({"ip", "route", "add", "default", "via", "10.78.0.2", "dev", "veth0"}), 0);

  int listener = -1;
  // A network namespace belongs to a thread, so the listener is made on a helper thread, and the
  // socket stays in the server's namespace after that thread ends. Joining at once guarantees it
  // is listening before the client connects. A failed ASSERT inside leaves only the lambda, not
  // the test.
  std::thread([&] {
    EnterNetns in(**server);
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(7443);
    inet_pton(AF_INET, "10.78.0.2", &addr.sin_addr);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Nobody calls accept: the kernel completes the handshake from the backlog, which is enough
    // for the connect to succeed.
    ASSERT_EQ(::listen(listener, 4), 0);
  }).join();

  EnterNetns in(**client);
  ASSERT_TRUE(in.ok());
  kuvo_common::install_socket_protector(kuvo_tun::UplinkBinder(kuvo_tun::Uplink{"veth0", 0}));
  auto stream = kuvo_test::run_coro(connect_direct(SocketAddr{IpAddr::v4(10, 78, 0, 2), 7443}));
  // The protector is process-wide, so it is removed before the first assertion that could leave
  // the test and let it leak into later ones.
  kuvo_common::install_socket_protector(std::nullopt);
  ASSERT_TRUE(stream.has_value()) << fmt_engine_error(stream.error());

  const int fd = stream->native_handle();
  char device[IFNAMSIZ] = {};
  socklen_t len = sizeof device;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device, &len), 0);
  EXPECT_STREQ(device, "veth0");
  int value = 0;
  // The previous getsockopt overwrote `len` with the length of the device name, so it is set back
  // to the size of an int.
  len = sizeof value;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &len), 0);
  EXPECT_EQ(value, 1);
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, &len), 0);
  EXPECT_EQ(value, 65536);

  const std::string sockets = (*client)->output({"ss", "-tnH", "state", "established"}).value_or("");
  // ss adds "%veth0" to the local address only for a socket bound to that device, which confirms
  // the binding from outside the process.
  EXPECT_NE(sockets.find("10.78.0.1%veth0:"), std::string::npos) << sockets;
  EXPECT_NE(sockets.find("10.78.0.2:7443"), std::string::npos) << sockets;
  ::close(listener);
}

}  // namespace
}  // namespace kuvo_transport
