/*
 * Moves whole packets through a non-blocking TUN descriptor registered with an Asio reactor. The
 * try methods go straight to the system call and report WouldBlock, which the coroutine versions
 * turn into a wait for room. One write path sends the bytes as given, while the other takes a bare
 * IP packet and adds the virtio-net header where the device uses one. Reading has no waiting
 * version: a caller arms a readiness callback, then reads again.
 */
#include "kuvo-tun/device.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <asio/buffer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

#include "kuvo-common/runtime/task.h"

namespace kuvo_tun {

using kuvo_common::IoError;
using kuvo_common::IoErrorKind;

std::expected<std::shared_ptr<TunDevice>, IoError> open_tun_device(asio::any_io_executor executor, int fd,
                                                                   bool vnet_header) {
  // F_SETFL replaces the status flags as a set, so the current ones are read first and kept.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return std::unexpected(IoError::from_errno(errno));
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return std::unexpected(IoError::from_errno(errno));
  // Registered with the reactor of the workers that run the stack task, even when the
  // bring-up runs on the runtime's main thread: a readiness seen by another thread's
  // reactor reaches the stack only after one more hand-over between threads, on every
  // wake-up of the packet path.
  asio::posix::stream_descriptor descriptor(kuvo_common::runtime::worker_executor(executor));
  asio::error_code ec;
  // From a successful assign on, the descriptor owns fd and closes it when destroyed; the error
  // returns leave closing to the caller.
  descriptor.assign(fd, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  return std::make_shared<TunDevice>(std::move(descriptor), vnet_header);
}

std::expected<std::size_t, IoError> TunDevice::try_read(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::read(descriptor_.native_handle(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return std::unexpected(IoError::of_kind(IoErrorKind::WouldBlock));
    return std::unexpected(IoError::from_errno(errno));
  }
}

std::expected<void, IoError> TunDevice::try_write(std::span<const std::uint8_t> packet) {
  for (;;) {
    if (::write(descriptor_.native_handle(), packet.data(), packet.size()) >= 0) return {};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return std::unexpected(IoError::of_kind(IoErrorKind::WouldBlock));
    return std::unexpected(IoError::from_errno(errno));
  }
}

std::expected<void, IoError> TunDevice::try_write_ip(std::span<const std::uint8_t> packet) {
  if (!vnet_header_) return try_write(packet);
  static constexpr std::uint8_t zero_header[kTunVnetHeaderSize] = {};
  // Header and packet go out in one writev because the device takes each write as one packet. A
  // 100-byte packet leaves as 110 bytes. The casts only satisfy iovec, since writev just reads.
  const iovec parts[2] = {{const_cast<std::uint8_t*>(zero_header), sizeof zero_header},
                          {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
  for (;;) {
    if (::writev(descriptor_.native_handle(), parts, 2) >= 0) return {};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return std::unexpected(IoError::of_kind(IoErrorKind::WouldBlock));
    return std::unexpected(IoError::from_errno(errno));
  }
}

asio::awaitable<std::expected<void, IoError>> TunDevice::write_ip(std::span<const std::uint8_t> packet) {
  for (;;) {
    auto at_once = try_write_ip(packet);
    if (at_once || at_once.error().kind() != IoErrorKind::WouldBlock) co_return at_once;
    asio::error_code ec;
    // Only readiness is awaited; the loop then repeats the whole writev, which may report
    // WouldBlock again if the room has gone. The packet's bytes must stay valid until the
    // coroutine ends.
    co_await descriptor_.async_wait(asio::posix::stream_descriptor::wait_write,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(IoError::from_errno(ec.value()));
  }
}

void TunDevice::on_readable(std::function<void()> ready) {
  // One wait gives one call, so the callback must be armed again each time. The error code is
  // dropped, and a failure shows only in the next read.
  descriptor_.async_wait(asio::posix::stream_descriptor::wait_read,
                         [ready = std::move(ready)](const asio::error_code&) { ready(); });
}

asio::awaitable<std::expected<void, IoError>> TunDevice::write(std::span<const std::uint8_t> packet) {
  // The device almost always has room: write at once and go through the reactor only
  // when it would block, which saves a trip through the scheduler per packet.
  auto at_once = try_write(packet);
  if (at_once || at_once.error().kind() != IoErrorKind::WouldBlock) co_return at_once;
  asio::error_code ec;
  co_await descriptor_.async_write_some(asio::buffer(packet.data(), packet.size()),
                                        asio::redirect_error(asio::use_awaitable, ec));
  if (ec && ec != asio::error::eof) co_return std::unexpected(IoError::from_errno(ec.value()));
  co_return std::expected<void, IoError>{};
}

}  // namespace kuvo_tun
