#include "kuvo-transport/direct.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kuvo-common/asio_addr.h"
#include "kuvo-common/socket_protector.h"

namespace kuvo_transport {

using kuvo_common::EngineError;
using kuvo_common::EngineResult;
using kuvo_common::IoError;

void tune_tcp_socket(int fd) {
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const int lowat = kNotSentLowWatermark;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
}

asio::awaitable<EngineResult<asio::ip::tcp::socket>> connect_direct(kuvo_common::SocketAddr address) {
  const auto endpoint = kuvo_common::to_endpoint<asio::ip::tcp>(address);
  const int fd =
      ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) co_return std::unexpected(EngineError::io(IoError::from_errno(errno)));

  // From here on the socket object owns the descriptor and closes it on every way out.
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  asio::error_code ec;
  socket.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return std::unexpected(EngineError::io(IoError::from_errno(ec.value())));
  }

  // The loopback never enters the tunnel; binding such a socket to the uplink would
  // only break it. ::ffff:127.0.0.1 is not exempt: it is an IPv6 address.
  if (!address.ip.is_loopback() && kuvo_common::protect_socket(fd) == false) {
    co_return std::unexpected(EngineError::other(std::string(kNotProtectedText)));
  }

  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
    if (errno != EINPROGRESS) co_return std::unexpected(EngineError::io(IoError::from_errno(errno)));
    auto [wait_ec] = co_await socket.async_wait(asio::socket_base::wait_write,
                                                asio::experimental::as_tuple(asio::use_awaitable));
    if (wait_ec) co_return std::unexpected(EngineError::io(IoError::from_errno(wait_ec.value())));
    int pending = 0;
    socklen_t len = sizeof pending;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) pending = errno;
    if (pending != 0) co_return std::unexpected(EngineError::io(IoError::from_errno(pending)));
  }
  tune_tcp_socket(fd);
  co_return std::move(socket);
}

}  // namespace kuvo_transport
