/*
 * Turns header lists into QPACK field sections and back. Both directions rest on the prefixed
 * integer: string literals are a length in that form plus bytes, and a field line is an index or a
 * literal name followed by a value. Each reader returns the bytes it took, and its caller advances
 * by that count, so a wrong count would shift everything after it. Failures travel up as
 * QpackError and become engine errors only in decode_header_block.
 */
#include "kuvo-transport/hysteria2/qpack.h"

#include "kuvo-common/unicode.h"
#include "kuvo-transport/hysteria2/huffman.h"
#include "kuvo-transport/hysteria2/qpack_static_table.h"

namespace kuvo_transport::hysteria2 {
namespace {

// Field line patterns (RFC 9204 4.5).
constexpr std::uint8_t kIndexedLine = 0x80;        // 1Txxxxxx
constexpr std::uint8_t kNameReferenceLine = 0x40;  // 01NTxxxx
constexpr std::uint8_t kLiteralNameLine = 0x20;    // 001NHxxx
// The static forms are the line pattern with its T bit set: 0x80 | 0x40 here, 0x40 | 0x10 for name
// references.
constexpr std::uint8_t kIndexedStatic = 0xC0;
constexpr std::uint8_t kNameReferenceStatic = 0x50;

// The bit just above the prefix must be clear in `flags`, as it marks Huffman coding and the text
// goes out plain. A 10-byte literal name starts 0x27 0x03: 7 fills the 3-bit prefix and 3 follows.
void write_string(std::vector<std::uint8_t>& out, std::uint8_t flags, int prefix_bits,
                  std::string_view text) {
  write_prefixed_int(out, flags, prefix_bits, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

// Changes ASCII letters only, so the bytes of a multi-byte UTF-8 character stay as they are.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The static index of an indexed or name-reference line, checked in the decoder's order.
std::expected<Parsed<std::uint64_t>, QpackError> read_static_index(std::span<const std::uint8_t> bytes,
                                                                   int prefix_bits, std::uint8_t static_bit) {
  auto index = read_prefixed_int(bytes, prefix_bits);
  if (!index) return index;
  if ((bytes[0] & static_bit) == 0) return std::unexpected(QpackError::DynamicReference);
  // This bound is what lets read_line index the static table without a check of its own.
  if (index->value >= kQpackStaticSize) return std::unexpected(QpackError::IndexOutOfTable);
  return index;
}

// Needs at least one byte. Appends one field and returns the bytes taken; on an error nothing is
// appended. The patterns are tested from the highest leading bit down, so each comparison leaves
// one range: 0x80 and up, then 0x40 to 0x7F, then 0x20 to 0x3F.
std::expected<std::size_t, QpackError> read_line(std::span<const std::uint8_t> bytes, HeaderList& fields) {
  const std::uint8_t b = bytes[0];
  if (b >= kIndexedLine) {
    auto index = read_static_index(bytes, 6, 0x40);
    if (!index) return std::unexpected(index.error());
    const StaticEntry& entry = kQpackStaticTable[index->value];
    fields.push_back({std::string(entry.name), std::string(entry.value)});
    return index->used;
  }
  if (b >= kNameReferenceLine) {
    auto index = read_static_index(bytes, 4, 0x10);
    if (!index) return std::unexpected(index.error());
    auto value = read_string_literal(bytes.subspan(index->used), 7);
    if (!value) return std::unexpected(value.error());
    fields.push_back({std::string(kQpackStaticTable[index->value].name), std::move(value->value)});
    return index->used + value->used;
  }
  if (b >= kLiteralNameLine) {
    // The 3-bit prefix leaves bit 0x08 as the Huffman flag; the N bit, 0x10, is masked off and
    // ignored.
    auto name = read_string_literal(bytes, 3);
    if (!name) return std::unexpected(name.error());
    auto value = read_string_literal(bytes.subspan(name->used), 7);
    if (!value) return std::unexpected(value.error());
    // Literal names are lowered because find_header compares exactly; values keep their case.
    fields.push_back({ascii_lower(std::move(name->value)), std::move(value->value)});
    return name->used + value->used;
  }
  // Below 0x20 are the post-base forms, which refer to the dynamic table.
  return std::unexpected(QpackError::UnsupportedLine);
}

}  // namespace

std::string_view qpack_error_text(QpackError error) {
  switch (error) {
    case QpackError::EmptyInteger: return "QPACK: пустое целое";
    case QpackError::TruncatedInteger: return "QPACK: оборванное целое";
    case QpackError::IntegerTooLong: return "QPACK: слишком длинное целое";
    case QpackError::EmptyString: return "QPACK: пустая строка";
    case QpackError::StringTooLong: return "QPACK: слишком длинная строка";
    case QpackError::TruncatedString: return "QPACK: оборванная строка";
    case QpackError::BadHuffman: return "QPACK: испорченный Хаффман";
    case QpackError::NotUtf8: return "QPACK: строка не UTF-8";
    case QpackError::DynamicReference: return "QPACK: ссылка на динамическую таблицу";
    case QpackError::IndexOutOfTable: return "QPACK: индекс за таблицей";
    case QpackError::UnsupportedLine: return "QPACK: неподдерживаемая запись";
    case QpackError::TooManyFields: return "QPACK: слишком много заголовков";
  }
  // Reached only by a value outside the enumerators, since the switch has no default.
  return "QPACK: ?";
}

void write_prefixed_int(std::vector<std::uint8_t>& out, std::uint8_t flags, int prefix_bits,
                        std::uint64_t value) {
  const std::uint64_t max_prefix = (1u << prefix_bits) - 1;
  // A value equal to max_prefix must take the long form, because a full prefix tells the reader
  // that more bytes follow. With 7 bits, 126 is one byte and 127 is 0x7F 0x00.
  if (value < max_prefix) {
    out.push_back(static_cast<std::uint8_t>(flags | value));
    return;
  }
  out.push_back(static_cast<std::uint8_t>(flags | max_prefix));
  value -= max_prefix;
  // Seven bits at a time, lowest first, with the top bit set while more follow: 300 with a 7-bit
  // prefix leaves 173 and is written 0x7F 0xAD 0x01.
  while (value >= 128) {
    out.push_back(static_cast<std::uint8_t>(value % 128 + 128));
    value /= 128;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

std::expected<Parsed<std::uint64_t>, QpackError> read_prefixed_int(std::span<const std::uint8_t> bytes,
                                                                   int prefix_bits) {
  if (bytes.empty()) return std::unexpected(QpackError::EmptyInteger);
  const std::uint64_t max_prefix = (1u << prefix_bits) - 1;
  std::uint64_t value = bytes[0] & max_prefix;
  if (value < max_prefix) return Parsed<std::uint64_t>{value, 1};
  // Nine continuations shift by 56 at most, so the sum fits in 64 bits. For 0x7F 0xAD 0x01 it is
  // 127 + 45 + 128 = 300, with 3 bytes used.
  for (std::size_t k = 0; k < kMaxIntegerContinuations; ++k) {
    if (1 + k >= bytes.size()) return std::unexpected(QpackError::TruncatedInteger);
    const std::uint8_t b = bytes[1 + k];
    // Wraps past 2^64 only for values no peer of ours sends; the bound check follows.
    value += static_cast<std::uint64_t>(b & 0x7F) << (7 * k);
    if ((b & 0x80) == 0) return Parsed<std::uint64_t>{value, 2 + k};
  }
  return std::unexpected(QpackError::IntegerTooLong);
}

std::expected<Parsed<std::string>, QpackError> read_string_literal(std::span<const std::uint8_t> bytes,
                                                                   int prefix_bits) {
  if (bytes.empty()) return std::unexpected(QpackError::EmptyString);
  const bool huffman = (bytes[0] & (1u << prefix_bits)) != 0;
  auto length = read_prefixed_int(bytes, prefix_bits);
  if (!length) return std::unexpected(length.error());
  // Checked before the bytes present, so an oversized length is reported as too long even when the
  // input is also cut short. Exactly 16384 passes.
  if (length->value > kMaxStringLiteral) return std::unexpected(QpackError::StringTooLong);
  const auto rest = bytes.subspan(length->used);
  if (rest.size() < length->value) return std::unexpected(QpackError::TruncatedString);
  const auto coded = rest.first(length->value);
  std::string text;
  if (huffman) {
    auto decoded = huffman_decode(coded);
    if (!decoded) return std::unexpected(QpackError::BadHuffman);
    text = std::move(*decoded);
  } else {
    text.assign(coded.begin(), coded.end());
  }
  // The check runs on the decoded text, so Huffman-coded strings are held to it too.
  if (!kuvo_common::is_valid_utf8(text)) return std::unexpected(QpackError::NotUtf8);
  // Counts the bytes as sent, not the decoded size, which differs under Huffman coding.
  return Parsed<std::string>{std::move(text), length->used + coded.size()};
}

std::vector<std::uint8_t> encode_header_block(const HeaderList& fields) {
  // Required Insert Count and Delta Base are both zero because no line written here uses the
  // dynamic table.
  std::vector<std::uint8_t> out{0x00, 0x00};
  for (const HeaderField& field : fields) {
    const auto match = find_static(field.name, field.value);
    if (match && match->value_matches) {
      // Name and value both come from the table, so the line is the index alone: index 17 becomes
      // the single byte 0xD1.
      write_prefixed_int(out, kIndexedStatic, 6, match->index);
      continue;
    }
    if (match) {
      write_prefixed_int(out, kNameReferenceStatic, 4, match->index);
    } else {
      write_string(out, kLiteralNameLine, 3, field.name);
    }
    // Shared by both name forms: the value follows either the index or the literal name.
    write_string(out, 0x00, 7, field.value);
  }
  return out;
}

kuvo_common::EngineResult<HeaderList> decode_header_block(std::span<const std::uint8_t> block) {
  auto fail = [](QpackError error) {
    return std::unexpected(kuvo_common::EngineError::protocol(std::string(qpack_error_text(error))));
  };
  // Required Insert Count and Delta Base: only their errors count.
  auto insert_count = read_prefixed_int(block, 8);
  if (!insert_count) return fail(insert_count.error());
  block = block.subspan(insert_count->used);
  // The sign bit above the 7-bit prefix is dropped unread.
  auto delta_base = read_prefixed_int(block, 7);
  if (!delta_base) return fail(delta_base.error());
  block = block.subspan(delta_base->used);

  HeaderList fields;
  // A successful read_line takes at least one byte, so the loop ends. A block with nothing after
  // its prefix gives an empty list.
  while (!block.empty()) {
    auto used = read_line(block, fields);
    if (!used) return fail(used.error());
    // Tested after the append: 64 fields pass and the 65th fails the whole block.
    if (fields.size() > kMaxDecodedFields) return fail(QpackError::TooManyFields);
    block = block.subspan(*used);
  }
  return fields;
}

// Decoded literal names are lower case, so `name` should be too. An absent field and one with an
// empty value give the same result.
std::string find_header(const HeaderList& fields, std::string_view name) {
  for (const HeaderField& field : fields) {
    if (field.name == name) return field.value;
  }
  return {};
}

}  // namespace kuvo_transport::hysteria2
