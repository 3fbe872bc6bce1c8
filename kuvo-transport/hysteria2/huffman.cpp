/*
 * Converts strings to and from the Huffman code of HTTP header compression. Decoding walks a
 * binary tree built once from kHuffmanCodes, taking bits from the most significant down and
 * returning to the root after each symbol. Encoding reads the same table directly and gathers the
 * bits in an accumulator.
 */
#include "kuvo-transport/hysteria2/huffman.h"

#include <vector>

#include "kuvo-transport/hysteria2/huffman_table.h"

namespace kuvo_transport::hysteria2 {
namespace {

// A binary tree over the code: inner nodes hold their two children, leaves a symbol.
struct HuffmanTree {
  static constexpr std::int16_t kNone = -1;
  struct Node {
    std::int16_t child[2] = {kNone, kNone};
    std::int16_t symbol = kNone;
  };
  // Children are indexes, not pointers, because the vector moves its nodes as it grows. Node 0 is
  // the root. A full tree with 257 leaves has 513 nodes, which fits in 16 bits.
  std::vector<Node> nodes;

  HuffmanTree() {
    nodes.emplace_back();
    for (std::size_t symbol = 0; symbol < kHuffmanSymbols; ++symbol) {
      const HuffmanCode code = kHuffmanCodes[symbol];
      std::size_t at = 0;
      for (int bit = code.length - 1; bit >= 0; --bit) {
        const int branch = static_cast<int>((code.bits >> bit) & 1u);
        if (nodes[at].child[branch] == kNone) {
          // The index is taken before the append, when the size equals the position of the node
          // about to be added.
          nodes[at].child[branch] = static_cast<std::int16_t>(nodes.size());
          nodes.emplace_back();
        }
        at = static_cast<std::size_t>(nodes[at].child[branch]);
      }
      nodes[at].symbol = static_cast<std::int16_t>(symbol);
    }
  }
};

const HuffmanTree& tree() {
  // Built on first use; the language makes the initialisation of a local static happen once even
  // with several threads.
  static const HuffmanTree built;
  return built;
}

}  // namespace

std::expected<std::string, HuffmanInvalid> huffman_decode(std::span<const std::uint8_t> coded) {
  const auto& nodes = tree().nodes;
  std::string out;
  // The shortest code has 5 bits, so this is the upper bound on the output: 10 bytes hold at most
  // 16 symbols.
  out.reserve(coded.size() * 8 / 5);
  std::size_t at = 0;
  // Bits read since the last symbol ended, and whether all of them were ones: what is
  // left at the end is padding, a prefix of end-of-string.
  int pending_bits = 0;
  bool pending_ones = true;
  for (std::uint8_t byte : coded) {
    for (int bit = 7; bit >= 0; --bit) {
      const int branch = (byte >> bit) & 1;
      const std::int16_t next = nodes[at].child[branch];
      if (next == HuffmanTree::kNone) return std::unexpected(HuffmanInvalid{});
      at = static_cast<std::size_t>(next);
      ++pending_bits;
      pending_ones = pending_ones && branch == 1;
      const std::int16_t symbol = nodes[at].symbol;
      if (symbol == HuffmanTree::kNone) continue;
      if (static_cast<std::size_t>(symbol) == kHuffmanEos) return std::unexpected(HuffmanInvalid{});
      out.push_back(static_cast<char>(symbol));
      at = 0;
      pending_bits = 0;
      pending_ones = true;
    }
  }
  // The code of "a" is 00011, so the byte 0x1F decodes to "a" with three ones left over. A further
  // 0xFF would leave 11 pending bits and be refused.
  if (pending_bits > 7 || !pending_ones) return std::unexpected(HuffmanInvalid{});
  return out;
}

std::string huffman_encode(std::string_view bytes) {
  std::string out;
  std::uint64_t acc = 0;
  int acc_bits = 0;
  for (char c : bytes) {
    const HuffmanCode code = kHuffmanCodes[static_cast<std::uint8_t>(c)];
    // At most 7 bits are left over from the previous symbol and a code has at most 30, so the live
    // bits fit easily. Older bits shift out at the top and are masked off when a byte is written.
    acc = (acc << code.length) | code.bits;
    acc_bits += code.length;
    while (acc_bits >= 8) {
      acc_bits -= 8;
      out.push_back(static_cast<char>((acc >> acc_bits) & 0xFF));
    }
  }
  // Fills the last byte with ones, as the decoder expects. After "a" alone 5 bits remain, pad is 3
  // and the byte becomes 0x1F.
  if (acc_bits > 0) {
    const int pad = 8 - acc_bits;
    out.push_back(static_cast<char>(((acc << pad) | ((1u << pad) - 1)) & 0xFF));
  }
  return out;
}

}  // namespace kuvo_transport::hysteria2
