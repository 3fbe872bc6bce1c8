#pragma once
// The TUN device as the stack task sees it: a non-blocking descriptor registered with
// the runtime's reactor. Raw IP packets, no packet-information prefix: one read is one
// packet, one write sends one.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>

#include "kuvo-common/io_error.h"

namespace kuvo_tun {

// Bytes of the virtio-net header in front of every packet on an offloading device.
inline constexpr std::size_t kTunVnetHeaderSize = 10;
// Size of the buffer one packet is read into: a 64 KiB segment behind its header.
inline constexpr std::size_t kTunReadSize = 65536 + kTunVnetHeaderSize;

class TunDevice {
 public:
  // Takes ownership of `fd`; it is closed with the device.
  // `vnet_header`: the device was opened with offload, so every packet read or written
  // begins with the virtio-net header.
  TunDevice(asio::posix::stream_descriptor descriptor, bool vnet_header = false)
      : descriptor_(std::move(descriptor)), vnet_header_(vnet_header) {}

  bool vnet_header() const { return vnet_header_; }

  // One packet without waiting: its length (0 is a valid, ignored packet, not the end),
  // or WouldBlock when nothing more is waiting.
  std::expected<std::size_t, kuvo_common::IoError> try_read(std::span<std::uint8_t> buffer);
  // One write without waiting: WouldBlock when the device has no room now.
  std::expected<void, kuvo_common::IoError> try_write(std::span<const std::uint8_t> packet);
  // Writes one packet, waiting for write readiness as needed; a short write counts as done.
  asio::awaitable<std::expected<void, kuvo_common::IoError>> write(std::span<const std::uint8_t> packet);

  // A bare IP packet built outside the stack (UDP replies, ICMP, resets): on an
  // offloading device it goes out behind an all-zero header (no offload asked).
  std::expected<void, kuvo_common::IoError> try_write_ip(std::span<const std::uint8_t> packet);
  asio::awaitable<std::expected<void, kuvo_common::IoError>> write_ip(std::span<const std::uint8_t> packet);

  // Calls `ready` on the device's next read readiness (or when it fails or closes).
  // Readiness from before the call may go unseen: read once more after it.
  void on_readable(std::function<void()> ready);

  int native_handle() { return descriptor_.native_handle(); }

 private:
  asio::posix::stream_descriptor descriptor_;
  bool vnet_header_ = false;
};

// Puts `fd` into non-blocking mode and registers it with the executor's reactor. `fd`
// must be valid; on failure it is left open and unchanged for the caller to close.
// `vnet_header` as open_tun reported offload.
std::expected<std::shared_ptr<TunDevice>, kuvo_common::IoError> open_tun_device(
    asio::any_io_executor executor, int fd, bool vnet_header = false);

}  // namespace kuvo_tun
