#pragma once
// The small QPACK of the hysteria2 authentication: the request is written with the
// static table and plain literals only, and a reply is read as long as it refers to
// nothing but the static table. No dynamic table on either side. Integers and string
// literals as RFC 7541 5.1 and 5.2.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kuvo-common/engine_error.h"

namespace kuvo_transport::hysteria2 {

struct HeaderField {
  std::string name;
  std::string value;
  friend bool operator==(const HeaderField&, const HeaderField&) = default;
};
using HeaderList = std::vector<HeaderField>;

inline constexpr std::size_t kMaxDecodedFields = 64;
inline constexpr std::size_t kMaxStringLiteral = 16384;  // as sent, before Huffman decoding
inline constexpr std::size_t kMaxIntegerContinuations = 9;

enum class QpackError : std::uint8_t {
  EmptyInteger,
  TruncatedInteger,
  IntegerTooLong,
  EmptyString,
  StringTooLong,
  TruncatedString,
  BadHuffman,
  NotUtf8,
  DynamicReference,
  IndexOutOfTable,
  UnsupportedLine,
  TooManyFields,
};

std::string_view qpack_error_text(QpackError error);

template <class T>
struct Parsed {
  T value;
  std::size_t used;  // bytes taken
};

void write_prefixed_int(std::vector<std::uint8_t>& out, std::uint8_t flags, int prefix_bits,
                        std::uint64_t value);
std::expected<Parsed<std::uint64_t>, QpackError> read_prefixed_int(std::span<const std::uint8_t> bytes,
                                                                   int prefix_bits);
// The Huffman flag is the bit just above the length prefix.
std::expected<Parsed<std::string>, QpackError> read_string_literal(std::span<const std::uint8_t> bytes,
                                                                   int prefix_bits);

// The whole field section: prefix 0x00 0x00, then one line per field.
std::vector<std::uint8_t> encode_header_block(const HeaderList& fields);
// A HEADERS payload; failures are Protocol with their "QPACK: " text.
kuvo_common::EngineResult<HeaderList> decode_header_block(std::span<const std::uint8_t> block);

// The value of the first field named exactly `name`, or "" when there is none.
std::string find_header(const HeaderList& fields, std::string_view name);

}  // namespace kuvo_transport::hysteria2
