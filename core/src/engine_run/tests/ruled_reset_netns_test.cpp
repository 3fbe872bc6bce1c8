// Socket destroy against real connections, in namespaces the test makes: the
// connections named end (ECONNABORTED at our end, ECONNRESET at the peer), the others
// still carry data.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/src/engine_run/ruled_reset.h"
#include "tests/lib/netns.h"

namespace kuvocore {
namespace {

using kuvo_common::IpAddr;

// A socket closed when dropped, with a receive limit so that a fault fails, not hangs.
struct Fd {
  // Construction goes through reset, so a descriptor handed in here gets the receive limit too.
  explicit Fd(int value = -1) { reset(value); }
  Fd(const Fd&) = delete;
  ~Fd() { reset(-1); }
  // The descriptor held before is closed first, so pass a new one or -1, not the one already held;
  // -1 closes and leaves the holder empty.
  void reset(int value) {
    if (fd >= 0) ::close(fd);
    fd = value;
    const timeval limit{.tv_sec = 5, .tv_usec = 0};
    // After five seconds without data recv returns -1 with EAGAIN, which matches none of the
    // errors the test expects. On Linux the same limit ends a waiting accept.
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  int fd = -1;
};

struct Endpoint {
  IpAddr addr;
  std::uint16_t port = 0;
};

// Ports and IPv4 addresses leave here in host order: the bytes 127, 0, 0, 1 become 0x7F000001.
// Every family other than AF_INET is read as IPv6, so the storage must hold one of the two.
Endpoint endpoint_of(const sockaddr_storage& storage) {
  if (storage.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
    return {IpAddr::v4(ntohl(in.sin_addr.s_addr)), ntohs(in.sin_port)};
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
  IpAddr::V6Bytes bytes{};
  std::memcpy(bytes.data(), &in6.sin6_addr, 16);
  return {IpAddr::v6(bytes), ntohs(in6.sin6_port)};
}

// The text must be a numeric address of the given family, as inet_pton resolves no names. Fields
// not set here, such as the IPv6 scope, stay zero from the initialiser.
sockaddr_storage socket_address(int family, const char* text, std::uint16_t port) {
  sockaddr_storage storage{};
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(storage);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    ::inet_pton(AF_INET, text, &in.sin_addr);
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    ::inet_pton(AF_INET6, text, &in6.sin6_addr);
  }
  return storage;
}

// One connection: the client's socket, the server's accepted socket.
struct Connection {
  Fd client;
  Fd server;
};

// Listens on `listen_at` (in the current namespace) and connects to `connect_to`.
bool connect_pair(int family, const char* listen_at, const char* connect_to, Connection& out) {
  // The listener closes on return, whatever the outcome; a connection already accepted has its own
  // descriptor and lives on.
  Fd listener(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Port 0 lets the kernel choose a free port. getsockname then writes the choice back into the
  // same storage, where the client's target port is read from.
  auto address = socket_address(family, listen_at, 0);
  socklen_t length = sizeof address;
  if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener.fd, 4) != 0 ||
      ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return false;
  const std::uint16_t port = endpoint_of(address).port;
  out.client.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto target = socket_address(family, connect_to, port);
  // One thread can connect before it accepts, because the kernel completes the handshake for a
  // listening socket and keeps the connection in its backlog.
  if (::connect(out.client.fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) return false;
  out.server.reset(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  return out.server.fd >= 0;
}

// Describes the connection from the client's side: its own name is the local end, its peer the
// remote end. The ipv6 flag follows the socket's family, so it is true for a mapped IPv4 address
// as well.
TcpSocketEntry entry_of(int client, bool ipv6) {
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t length = sizeof local;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &length);
  // getsockname has overwritten length with the size it used, so the full room is stated again for
  // the next call.
  length = sizeof remote;
  ::getpeername(client, reinterpret_cast<sockaddr*>(&remote), &length);
  const auto l = endpoint_of(local);
  const auto r = endpoint_of(remote);
  return {
      .local_port = l.port, .remote_port = r.port, .local_addr = l.addr, .remote_addr = r.addr, .ipv6 = ipv6};
}

// Data and an orderly close both give 0, so only a real socket error can satisfy the checks for an
// abort or a reset.
int receive_error(int fd) {
  char byte = 0;
  return ::recv(fd, &byte, 1, 0) < 0 ? errno : 0;
}

bool carries_data(const Connection& connection) {
  char byte = 'x';
  // MSG_NOSIGNAL turns a send on a dead connection into a failed call; otherwise SIGPIPE would end
  // the whole test program.
  if (::send(connection.client.fd, &byte, 1, MSG_NOSIGNAL) != 1) return false;
  // Cleared so that an 'x' found afterwards can only have come through the connection.
  byte = 0;
  return ::recv(connection.server.fd, &byte, 1, 0) == 1 && byte == 'x';
}

TEST(RuledResetNetns, DestroyEndsTheNamedConnectionsOnly) {
  if (!kuvo_test::running_as_root()) GTEST_SKIP() << "needs root";
  auto app = kuvo_test::Netns::create("rreset");
  ASSERT_TRUE(app.has_value()) << app.error();
  kuvo_test::EnterNetns inside(**app);
  ASSERT_TRUE(inside.ok());

  struct Case {
    const char* name;
    int family;
    const char* listen_at;
    const char* connect_to;
    bool ipv6;
  };
  // The last case listens on the IPv6 wildcard and connects to a mapped address, so IPv6 sockets
  // carry IPv4 traffic. It needs the listener to accept both families, as Linux does unless
  // IPV6_V6ONLY is set.
  const Case cases[] = {
      {"IPv4", AF_INET, "127.0.0.1", "127.0.0.1", false},
      {"IPv6", AF_INET6, "::1", "::1", true},
      {"IPv4-mapped", AF_INET6, "::", "::ffff:127.0.0.1", true},
  };
  for (const auto& c : cases) {
    Connection named;
    Connection other;
    ASSERT_TRUE(connect_pair(c.family, c.listen_at, c.connect_to, named)) << c.name;
    ASSERT_TRUE(connect_pair(c.family, c.listen_at, c.connect_to, other)) << c.name;
    // The entry has to be read while the connection is alive, since getpeername fails once it is
    // destroyed. The same entry serves again for the second destroy.
    const TcpSocketEntry entry = entry_of(named.client.fd, c.ipv6);
    EXPECT_EQ(destroy_connections(std::span(&entry, 1)), 1) << c.name;
    // The destroyed socket reports the abort locally, while its peer learns of it from the reset
    // the kernel sends. Reading the error also clears it, so each end is asked once.
    EXPECT_EQ(receive_error(named.client.fd), ECONNABORTED) << c.name;
    EXPECT_EQ(receive_error(named.server.fd), ECONNRESET) << c.name;
    EXPECT_TRUE(carries_data(other)) << c.name;
    // Already gone: the kernel finds nothing to destroy, and that is not counted.
    EXPECT_EQ(destroy_connections(std::span(&entry, 1)), 0) << c.name;
  }
}

}  // namespace
}  // namespace kuvocore
