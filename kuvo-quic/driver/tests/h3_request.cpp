#include "kuvo-quic/driver/tests/h3_request.h"

#include <algorithm>
#include <array>
#include <utility>

#include "kuvo-common/varint.h"

namespace kuvo_quic_test {
namespace {

constexpr std::uint64_t kData = 0x00;
constexpr std::uint64_t kHeaders = 0x01;

// QPACK's prefixed integer (RFC 9204 §4.1.1): `flags` in the first byte's high bits.
void put_prefixed(std::vector<std::uint8_t>& out, std::uint8_t flags, int bits, std::uint64_t value) {
  const std::uint64_t max = (std::uint64_t{1} << bits) - 1;
  if (value < max) {
    out.push_back(static_cast<std::uint8_t>(flags | value));
    return;
  }
  out.push_back(static_cast<std::uint8_t>(flags | max));
  for (value -= max; value >= 0x80; value >>= 7)
    out.push_back(static_cast<std::uint8_t>((value & 0x7f) | 0x80));
  out.push_back(static_cast<std::uint8_t>(value));
}

// Indexed field line, static table: 0b11 then the index.
void put_static(std::vector<std::uint8_t>& out, std::uint64_t index) { put_prefixed(out, 0xc0, 6, index); }

// Literal field line with a static name reference (0b0101 then the index) and a plain
// (not Huffman-coded) value.
void put_literal(std::vector<std::uint8_t>& out, std::uint64_t name_index, std::string_view value) {
  put_prefixed(out, 0x50, 4, name_index);
  put_prefixed(out, 0x00, 7, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

// The static table's entries (RFC 9204 App. A) the request and the status use.
constexpr std::uint64_t kAuthority = 0;
constexpr std::uint64_t kPathSlash = 1;
constexpr std::uint64_t kMethodGet = 17;
constexpr std::uint64_t kSchemeHttps = 23;
constexpr std::array<std::pair<std::uint64_t, int>, 14> kStatuses{{{24, 103},
                                                                   {25, 200},
                                                                   {26, 304},
                                                                   {27, 404},
                                                                   {28, 503},
                                                                   {63, 100},
                                                                   {64, 204},
                                                                   {65, 206},
                                                                   {66, 302},
                                                                   {67, 400},
                                                                   {68, 403},
                                                                   {69, 421},
                                                                   {70, 425},
                                                                   {71, 500}}};

}  // namespace

std::vector<std::uint8_t> h3_get_request(std::string_view authority, std::string_view path) {
  // Required Insert Count 0 and Delta Base 0: nothing from a dynamic table.
  std::vector<std::uint8_t> block{0x00, 0x00};
  put_static(block, kMethodGet);
  put_static(block, kSchemeHttps);
  put_literal(block, kAuthority, authority);
  put_literal(block, kPathSlash, path);
  std::vector<std::uint8_t> frame;
  kuvo_common::put_varint(frame, kHeaders);
  kuvo_common::put_varint(frame, block.size());
  frame.insert(frame.end(), block.begin(), block.end());
  return frame;
}

void H3ResponseReader::feed(std::span<const std::uint8_t> bytes) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  std::size_t at = 0;
  for (;;) {
    if (data_left_ > 0) {
      const auto n = std::min<std::uint64_t>(data_left_, pending_.size() - at);
      if (sink_ && n > 0)
        sink_(std::span<const std::uint8_t>(pending_).subspan(at, static_cast<std::size_t>(n)));
      body_bytes_ += n;
      data_left_ -= n;
      at += static_cast<std::size_t>(n);
      if (data_left_ > 0) break;
      continue;
    }
    const auto rest = std::span<const std::uint8_t>(pending_).subspan(at);
    auto type = kuvo_common::decode_varint(rest);
    if (!type) break;
    auto length = kuvo_common::decode_varint(rest.subspan(type->length));
    if (!length) break;
    const std::size_t header = type->length + length->length;
    if (type->value == kData) {
      // DATA is counted as it comes, never gathered whole.
      data_left_ = length->value;
      at += header;
      continue;
    }
    if (rest.size() - header < length->value) break;
    if (type->value == kHeaders && !status_) on_headers(rest.subspan(header, length->value));
    at += header + static_cast<std::size_t>(length->value);
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
}

void H3ResponseReader::on_headers(std::span<const std::uint8_t> block) {
  // Past a one-byte Required Insert Count and Delta Base of 0, the first field line;
  // only a static indexed one (0b11 and a 6-bit index) is read.
  if (block.size() < 3 || block[0] != 0 || block[1] != 0 || (block[2] & 0xc0) != 0xc0) return;
  std::uint64_t index = block[2] & 0x3f;
  if (index == 0x3f) {
    if (block.size() < 4 || (block[3] & 0x80) != 0) return;
    index += block[3];
  }
  for (const auto& [i, code] : kStatuses)
    if (i == index) status_ = code;
}

}  // namespace kuvo_quic_test
