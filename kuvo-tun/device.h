#pragma once
// The TUN device as the stack task sees it: a non-blocking descriptor registered with
// the runtime's reactor. Raw IP packets, no packet-information prefix: one read is one
// packet, one write sends one.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "kuvo-common/io_error.h"

namespace kuvo_tun {

// Size of the buffer one packet is read into.
inline constexpr std::size_t tun_read_size = 65536;

class TunDevice {
 public:
  // Takes ownership of `fd`; it is closed with the device.
  TunDevice(asio::posix::stream_descriptor descriptor) : descriptor_(std::move(descriptor)) {}

  // Waits for one packet. Returns its length; 0 is a valid (ignored) answer, not the end.
  asio::awaitable<std::expected<std::size_t, kuvo_common::IoError>> read(std::span<std::uint8_t> buffer);
  // One read without waiting: WouldBlock when nothing more is waiting.
  std::expected<std::size_t, kuvo_common::IoError> try_read(std::span<std::uint8_t> buffer);
  // One write without waiting: WouldBlock when the device has no room now.
  std::expected<void, kuvo_common::IoError> try_write(std::span<const std::uint8_t> packet);
  // Writes one packet, waiting for write readiness as needed; a short write counts as done.
  asio::awaitable<std::expected<void, kuvo_common::IoError>> write(std::span<const std::uint8_t> packet);

  int native_handle() { return descriptor_.native_handle(); }

 private:
  asio::posix::stream_descriptor descriptor_;
};

// Puts `fd` into non-blocking mode and registers it with the executor's reactor. `fd`
// must be valid; on failure it is left open and unchanged for the caller to close.
std::expected<std::shared_ptr<TunDevice>, kuvo_common::IoError> open_tun_device(
    asio::any_io_executor executor, int fd);

asio::awaitable<std::expected<void, kuvo_common::IoError>> write_tun_packet(
    TunDevice& device, std::span<const std::uint8_t> packet);

}  // namespace kuvo_tun
