/*
 * Converts the ten-byte header between device bytes and VnetHeader, field by field at fixed
 * offsets, so struct padding and alignment do not matter. parse and emit use the same offsets and
 * must change together.
 */
#include "kuvo-tun/tcpip/vnet_header.h"

#include <bit>

namespace kuvo_tun::tcpip {

// The device uses host order unless told otherwise; we only run on little-endian hosts.
static_assert(std::endian::native == std::endian::little);

namespace {

std::uint16_t load_le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
void store_le16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

std::expected<VnetHeader, ParseError> VnetHeader::parse(std::span<const std::uint8_t> bytes) {
  // Longer input is accepted, so a caller can pass header and packet in one span.
  if (bytes.size() < kVnetHeaderLen) return std::unexpected(ParseError::Truncated);
  const std::uint8_t* p = bytes.data();
  VnetHeader h;
  h.flags = p[0];
  h.gso_type = p[1];
  h.hdr_len = load_le16(p + 2);
  h.gso_size = load_le16(p + 4);
  h.csum_start = load_le16(p + 6);
  h.csum_offset = load_le16(p + 8);
  return h;
}

// The caller must pass at least kVnetHeaderLen bytes: the size of out is not looked at.
void VnetHeader::emit(std::span<std::uint8_t> out) const {
  std::uint8_t* p = out.data();
  p[0] = flags;
  p[1] = gso_type;
  store_le16(p + 2, hdr_len);
  store_le16(p + 4, gso_size);
  store_le16(p + 6, csum_start);
  store_le16(p + 8, csum_offset);
}

}  // namespace kuvo_tun::tcpip
