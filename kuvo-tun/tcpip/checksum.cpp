#include "kuvo-tun/tcpip/checksum.h"

#include <bit>
#include <cstring>

namespace kuvo_tun::tcpip {

void Checksum::add(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  if (n == 0) return;
  if (odd_) {
    sum_ += *p++;
    --n;
    odd_ = false;
  }
  // Eight bytes at a time in native order with end-around carry (RFC 1071 §2:
  // the one's complement sum is independent of byte order and word size), folded
  // and swapped back to big-endian once at the end.
  if (n >= 8) {
    std::uint64_t acc = 0;
    while (n >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      acc += w;
      acc += acc < w ? 1 : 0;
      p += 8;
      n -= 8;
    }
    acc = (acc & 0xffffffffu) + (acc >> 32);
    acc = (acc & 0xffffffffu) + (acc >> 32);
    acc = (acc & 0xffffu) + (acc >> 16);
    acc = (acc & 0xffffu) + (acc >> 16);
    acc = (acc & 0xffffu) + (acc >> 16);
    if constexpr (std::endian::native == std::endian::little) acc = ((acc & 0xff) << 8) | (acc >> 8);
    sum_ += acc;
  }
  while (n >= 2) {
    sum_ += load_u16(p);
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    sum_ += std::uint64_t{*p} << 8;
    odd_ = true;
  }
}

void Checksum::add_u16(std::uint16_t value) {
  std::uint8_t b[2];
  store_u16(b, value);
  add(b);
}

void Checksum::add_u32(std::uint32_t value) {
  std::uint8_t b[4];
  store_u32(b, value);
  add(b);
}

std::uint16_t Checksum::finish() const {
  std::uint64_t s = sum_;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<std::uint16_t>(~s & 0xffff);
}

void add_pseudo_header(Checksum& sum, const kuvo_common::IpAddr& src, const kuvo_common::IpAddr& dst,
                       std::uint8_t protocol, std::uint32_t length) {
  sum.add({src.data(), src.size()});
  sum.add({dst.data(), dst.size()});
  if (src.is_v4()) {
    sum.add_u16(protocol);
    sum.add_u16(static_cast<std::uint16_t>(length));
  } else {
    sum.add_u32(length);
    sum.add_u32(protocol);
  }
}

}  // namespace kuvo_tun::tcpip
