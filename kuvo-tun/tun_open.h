#pragma once
// Opening a TUN device by name: raw IP packets without the packet-information prefix,
// and, when asked and the kernel agrees, the virtio-net header in front of every
// packet with checksum and TCP segmentation offload on.
#include <cstdint>
#include <expected>
#include <string>

#include "kuvo-common/io_error.h"

namespace kuvo_tun {

struct OpenedTun {
  int fd = -1;           // the caller owns it
  bool offload = false;  // every packet read or written carries the 10-byte header
};

// Which step failed: the engine words the two differently (no rights for the device
// file versus an interface the kernel would not create).
struct TunOpenError {
  enum class Step : std::uint8_t { OpenDevice, CreateInterface } step;
  kuvo_common::IoError error;
  const std::string& text() const { return error.text(); }
};

// With `want_offload`, a device that refuses the header or any of the offloads is
// closed and opened again plainly, so offload is an improvement, never a failure.
std::expected<OpenedTun, TunOpenError> open_tun(const std::string& name, bool want_offload);

}  // namespace kuvo_tun
