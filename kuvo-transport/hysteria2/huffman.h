#pragma once
// Huffman string decoding of HTTP header compression (RFC 7541 section 5.2): the
// end-of-string symbol inside a string, padding longer than 7 bits and padding that is
// not all ones are refused.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace kuvo_transport::hysteria2 {

struct HuffmanInvalid {
  friend bool operator==(HuffmanInvalid, HuffmanInvalid) = default;
};

std::expected<std::string, HuffmanInvalid> huffman_decode(std::span<const std::uint8_t> coded);

// The code of `bytes`, padded with ones: what a peer sends, for tests and fuzzing.
std::string huffman_encode(std::string_view bytes);

}  // namespace kuvo_transport::hysteria2
