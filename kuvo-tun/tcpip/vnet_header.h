#pragma once
// The virtio-net header that a TUN device opened with IFF_VNET_HDR puts in front of
// every packet, both ways. With it the kernel hands us TCP segments of up to 64 KiB
// with a partial checksum, and takes segments of that size from us, splitting them
// at gso_size itself. Ten bytes (the legacy layout, no num_buffers), fields in host
// byte order, which is the device's order on a little-endian host. Layout and values
// are struct virtio_net_hdr of <linux/virtio_net.h>, which C++ cannot include (a
// member there is named `class`).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "kuvo-tun/tcpip/parse_error.h"

namespace kuvo_tun::tcpip {

inline constexpr std::size_t kVnetHeaderLen = 10;

namespace vnet_flags {
// The checksum at csum_start + csum_offset holds only the pseudo-header sum; the
// bytes from csum_start on still have to be added. The kernel sets it on what its
// own TCP sends (nothing has touched the data since), we set it on what we send.
inline constexpr std::uint8_t kNeedsCsum = 1;
// The kernel has verified the checksum already.
inline constexpr std::uint8_t kDataValid = 2;
}  // namespace vnet_flags

namespace vnet_gso {
inline constexpr std::uint8_t kNone = 0;
inline constexpr std::uint8_t kTcpV4 = 1;
inline constexpr std::uint8_t kUdp = 3;
inline constexpr std::uint8_t kTcpV6 = 4;
inline constexpr std::uint8_t kEcn = 0x80;  // a bit on top of the type
}  // namespace vnet_gso

struct VnetHeader {
  std::uint8_t flags = 0;
  std::uint8_t gso_type = vnet_gso::kNone;
  std::uint16_t hdr_len = 0;   // IP plus TCP header bytes of a segmented packet
  std::uint16_t gso_size = 0;  // payload bytes per wire segment
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;

  // The checksum of the segment behind it need not be verified.
  bool checksum_trusted() const { return (flags & (vnet_flags::kNeedsCsum | vnet_flags::kDataValid)) != 0; }

  static std::expected<VnetHeader, ParseError> parse(std::span<const std::uint8_t> bytes);
  // Writes kVnetHeaderLen bytes.
  void emit(std::span<std::uint8_t> out) const;

  friend bool operator==(const VnetHeader&, const VnetHeader&) = default;
};

}  // namespace kuvo_tun::tcpip
