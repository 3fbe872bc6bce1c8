/*
 * Opens a TCP connection within a time limit: a non-blocking connect is polled until the kernel
 * reports how it ended, then the socket is handed back in blocking mode. A failure is returned as
 * a value, either a timeout or a system error number. The connect limit does not carry over to
 * later reads and writes, which get theirs from a separate call on the descriptor.
 */
#include "core/src/diagnostics/tcp_connect.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>

namespace kuvocore::diagnostics {
namespace {

using Clock = std::chrono::steady_clock;

// Returns the length of the structure it filled, which connect needs for the family. The zeroing
// leaves the IPv6 flow and scope fields at 0.
socklen_t fill_address(const kuvo_common::SocketAddr& to, sockaddr_storage& storage) {
  std::memset(&storage, 0, sizeof storage);
  if (to.ip.is_v4()) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(to.port);
    v4.sin_addr.s_addr = htonl(to.ip.v4_value());
    return sizeof v4;
  }
  auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(to.port);
  std::memcpy(v6.sin6_addr.s6_addr, to.ip.data(), 16);
  return sizeof v6;
}

// Waits until the connect in progress on `fd` ends or `limit` passes.
std::expected<void, ConnectFailure> await_connect(int fd, std::chrono::milliseconds limit) {
  // A fixed deadline keeps interruptions from extending the wait: if a signal arrives 400 ms into
  // a 1000 ms limit, the next poll waits at most 600 ms.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Must come before poll, for which a negative timeout means waiting for ever. The cast drops
    // fractions, so less than 1 ms left already counts as timed out.
    if (left.count() <= 0) return std::unexpected(ConnectFailure{.timed_out = true});
    pollfd entry{.fd = fd, .events = POLLOUT, .revents = 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(ConnectFailure{.error = errno});
    if (ready == 0) return std::unexpected(ConnectFailure{.timed_out = true});
    // Writability only says that the connect ended; SO_ERROR says how. The kernel's own ETIMEDOUT
    // is reported as a timeout too, so callers see one kind.
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error == ETIMEDOUT) return std::unexpected(ConnectFailure{.timed_out = true});
    if (error != 0) return std::unexpected(ConnectFailure{.error = error});
    return {};
  }
}

}  // namespace

std::expected<kuvo_common::Fd, ConnectFailure> connect_within(const kuvo_common::SocketAddr& to,
                                                              std::chrono::milliseconds limit) {
  sockaddr_storage storage;
  const socklen_t size = fill_address(to, storage);
  kuvo_common::Fd socket(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return std::unexpected(ConnectFailure{.error = errno});
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&storage), size) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(ConnectFailure{.error = errno});
    if (auto done = await_connect(socket.get(), limit); !done) return std::unexpected(done.error());
  }
  // Blocking mode has to be restored, because the socket's read and write timeouts have no effect
  // on a non-blocking one.
  const int flags = ::fcntl(socket.get(), F_GETFL);
  ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK);
  return socket;
}

void set_io_limits(int fd, std::chrono::milliseconds limit) {
  // 1500 ms becomes 1 s and 500000 µs. A limit of 0 would switch the timeouts off.
  timeval value{.tv_sec = static_cast<time_t>(limit.count() / 1000),
                .tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

std::string system_error_text(int error) {
  // Created on the first call and kept for the life of the process; if that fails, the text comes
  // in the current locale.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
  return c_locale ? ::strerror_l(error, c_locale) : ::strerror(error);
}

}  // namespace kuvocore::diagnostics
