/*
 * Builds and splits integers by shifting single bytes, so the result depends neither on the host's
 * byte order nor on the pointer's alignment. The span loads add an offset and pass on to the
 * pointer loads. Loads and pointer stores check no length, so the caller must guarantee 2 or 4
 * bytes; the append forms grow the vector instead.
 */
#pragma once
// Big-endian (network order) loads and stores of 16- and 32-bit integers.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kuvo_common {

inline std::uint16_t load_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(std::uint16_t{p[0]} << 8 | p[1]);
}
inline std::uint32_t load_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
// The caller has checked that the bytes from `at` on are there.
inline std::uint16_t load_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return load_u16(bytes.data() + at);
}
inline std::uint32_t load_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return load_u32(bytes.data() + at);
}

inline void store_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void store_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

inline void append_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
// High half first: 0x01020304 is appended as 01 02, then 03 04.
inline void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  append_u16(out, static_cast<std::uint16_t>(v >> 16));
  append_u16(out, static_cast<std::uint16_t>(v));
}

}  // namespace kuvo_common
