#include "kuvo-common/socket/protected_connect.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kuvo-common/asio_addr.h"
#include "kuvo-common/runtime/with_timeout.h"
#include "kuvo-common/socket/open_socket.h"
#include "kuvo-common/socket_protector.h"

namespace kuvo_common {

namespace rt = kuvo_common::runtime;

void tune_tcp_socket(int fd) {
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const int lowat = kNotSentLowWatermark;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
}

namespace {

asio::awaitable<asio::error_code> wait_writable(asio::ip::tcp::socket& socket) {
  auto [ec] = co_await socket.async_wait(asio::socket_base::wait_write,
                                         asio::experimental::as_tuple(asio::use_awaitable));
  co_return ec;
}

}  // namespace

asio::awaitable<EngineResult<asio::ip::tcp::socket>> connect_protected(SocketAddr address, rt::Clock* clock,
                                                                       rt::Clock::Duration limit) {
  const auto endpoint = to_endpoint<asio::ip::tcp>(address);
  // From here on the socket object owns the descriptor and closes it on every way out.
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  if (const auto ec = open_socket(socket, endpoint.protocol()))
    co_return std::unexpected(EngineError::io(IoError::from_errno(ec.value())));
  const int fd = socket.native_handle();

  // The loopback never enters the tunnel; binding such a socket to the uplink would
  // only break it. ::ffff:127.0.0.1 is not exempt: it is an IPv6 address.
  if (!address.ip.is_loopback() && protect_socket(fd) == false) {
    co_return std::unexpected(EngineError::other(std::string(kNotProtectedText)));
  }

  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
    if (errno != EINPROGRESS) co_return std::unexpected(EngineError::io(IoError::from_errno(errno)));
    // A near peer has often answered before connect() returns: then neither the trip
    // through the reactor nor the limit's timer is needed.
    pollfd settled{fd, POLLOUT, 0};
    if (::poll(&settled, 1, 0) != 1) {
      asio::error_code wait_ec;
      if (clock != nullptr) {
        auto within = co_await rt::with_timeout(*clock, limit, wait_writable(socket));
        if (!within) co_return std::unexpected(EngineError::timeout("прямой выход: адрес не отвечает"));
        wait_ec = *within;
      } else {
        wait_ec = co_await wait_writable(socket);
      }
      if (wait_ec) co_return std::unexpected(EngineError::io(IoError::from_errno(wait_ec.value())));
    }
    int pending = 0;
    socklen_t len = sizeof pending;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) pending = errno;
    if (pending != 0) co_return std::unexpected(EngineError::io(IoError::from_errno(pending)));
  }
  tune_tcp_socket(fd);
  co_return std::move(socket);
}

}  // namespace kuvo_common
