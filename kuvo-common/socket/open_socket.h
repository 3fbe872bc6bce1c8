#pragma once
// Sockets that no helper program inherits. asio opens and accepts without
// close-on-exec, and the engine starts `ip`, `resolvectl` and `pkill` from other
// threads at any time: a flag set after the fact could come too late.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <asio/error.hpp>
#include <asio/error_code.hpp>

namespace kuvo_common {

// Opens `socket` (an asio socket or acceptor) for `protocol`, non-blocking and
// close-on-exec from the start.
template <class Socket>
asio::error_code open_socket(Socket& socket, const typename Socket::protocol_type& protocol) {
  const int fd =
      ::socket(protocol.family(), protocol.type() | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return {errno, asio::system_category()};
  asio::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

// Takes one waiting connection from the non-blocking listening `acceptor` into
// `socket`, close-on-exec from the start; asio::error::would_block when none waits.
template <class Acceptor, class Socket>
asio::error_code accept_socket(Acceptor& acceptor, Socket& socket) {
  int fd;
  do {
    fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
    return {errno, asio::system_category()};
  }
  asio::error_code ec;
  socket.assign(acceptor.local_endpoint().protocol(), fd, ec);
  if (ec) ::close(fd);
  return ec;
}

}  // namespace kuvo_common
