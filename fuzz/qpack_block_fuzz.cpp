// A reply header block as it arrives: any bytes decode or fail with a Protocol error,
// never more than 64 fields; what decodes, written again by our encoder, decodes to the
// same list. Huffman strings round-trip through the encoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "kuvo-transport/hysteria2/huffman.h"
#include "kuvo-transport/hysteria2/qpack.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kuvo_transport::hysteria2;
  const std::span<const std::uint8_t> block(data, size);
  auto decoded = decode_header_block(block);
  if (!decoded) {
    if (decoded.error().kind() != kuvo_common::EngineErrorKind::Protocol) std::abort();
  } else {
    if (decoded->size() > kMaxDecodedFields) std::abort();
    if (decode_header_block(encode_header_block(*decoded)) != decoded) std::abort();
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string coded = huffman_encode(text);
  auto back = huffman_decode(std::span(reinterpret_cast<const std::uint8_t*>(coded.data()), coded.size()));
  if (!back || *back != text) std::abort();
  (void)huffman_decode(block);
  return 0;
}
