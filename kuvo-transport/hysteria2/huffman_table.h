#pragma once
// The static Huffman code of HTTP header compression (RFC 7541 Appendix B).
#include <array>
#include <cstddef>
#include <cstdint>

namespace kuvo_transport::hysteria2 {

struct HuffmanCode {
  std::uint32_t bits;  // right-aligned
  std::uint8_t length;
};

// 256 byte values, then end-of-string at index 256.
inline constexpr std::size_t kHuffmanSymbols = 257;
inline constexpr std::size_t kHuffmanEos = 256;

extern const std::array<HuffmanCode, kHuffmanSymbols> kHuffmanCodes;

}  // namespace kuvo_transport::hysteria2
