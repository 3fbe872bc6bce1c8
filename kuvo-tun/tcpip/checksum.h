#pragma once
// The Internet checksum (RFC 1071): one's complement sum of big-endian 16-bit words.
#include <cstddef>
#include <cstdint>
#include <span>

#include "kuvo-common/big_endian.h"
#include "kuvo-common/ip_addr.h"

namespace kuvo_tun::tcpip {

class Checksum {
 public:
  // Adds bytes as if they followed everything added so far; an odd tail is carried
  // over to the next call so that split buffers sum exactly like one.
  void add(std::span<const std::uint8_t> bytes);
  void add_u16(std::uint16_t value);
  void add_u32(std::uint32_t value);
  // The folded, complemented value to put on the wire (host order).
  std::uint16_t finish() const;

 private:
  std::uint64_t sum_ = 0;
  bool odd_ = false;  // the last byte added sat in a high half
};

// The pseudo-header of RFC 793 (IPv4) or RFC 8200 §8.1 (IPv6) for an upper-layer
// packet of `length` bytes.
void add_pseudo_header(Checksum& sum, const kuvo_common::IpAddr& src, const kuvo_common::IpAddr& dst,
                       std::uint8_t protocol, std::uint32_t length);

using kuvo_common::load_u16;
using kuvo_common::load_u32;
using kuvo_common::store_u16;
using kuvo_common::store_u32;

}  // namespace kuvo_tun::tcpip
