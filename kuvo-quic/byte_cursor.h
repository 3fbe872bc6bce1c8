#pragma once
// Bounds-checked reading and writing of QUIC wire fields: varints, big-endian integers
// and byte runs. A failed step leaves the cursor where it was, so the caller can tell
// which field was cut.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "kuvo-common/big_endian.h"
#include "kuvo-common/varint.h"

namespace kuvo_quic {

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::optional<std::uint64_t> varint() {
    if (empty()) return std::nullopt;
    auto decoded = kuvo_common::decode_varint(rest());
    if (!decoded) return std::nullopt;
    position_ += decoded->length;
    return decoded->value;
  }
  // A varint and whether it used its shortest form (frame types must).
  std::optional<std::uint64_t> minimal_varint(bool& minimal) {
    const std::size_t start = position_;
    auto value = varint();
    if (value) minimal = position_ - start == kuvo_common::varint_size(*value);
    return value;
  }
  std::optional<std::uint8_t> u8() {
    if (empty()) return std::nullopt;
    return bytes_[position_++];
  }
  std::optional<std::uint32_t> u32() {
    if (remaining() < 4) return std::nullopt;
    const std::uint32_t v = kuvo_common::load_u32(bytes_, position_);
    position_ += 4;
    return v;
  }
  std::optional<std::span<const std::uint8_t>> bytes(std::uint64_t length) {
    if (length > remaining()) return std::nullopt;
    auto out = bytes_.subspan(position_, static_cast<std::size_t>(length));
    position_ += out.size();
    return out;
  }
  template <std::size_t N>
  bool copy_to(std::array<std::uint8_t, N>& out) {
    auto run = bytes(N);
    if (run) std::copy(run->begin(), run->end(), out.begin());
    return run.has_value();
  }

  std::span<const std::uint8_t> rest() const { return bytes_.subspan(position_); }
  std::size_t remaining() const { return bytes_.size() - position_; }
  std::size_t position() const { return position_; }
  bool empty() const { return remaining() == 0; }
  void skip_rest() { position_ = bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

// Writes into a fixed buffer; once a field does not fit, nothing more is written and
// overflowed() stays true. With an empty buffer and counting(), it only sums sizes, so
// one description of a format gives both its bytes and its length.
class ByteWriter {
 public:
  explicit ByteWriter(std::span<std::uint8_t> out) : out_(out) {}
  static ByteWriter counting() {
    ByteWriter w({});
    w.counting_ = true;
    return w;
  }

  void varint(std::uint64_t value) {
    if (value > kuvo_common::kVarintMax) {
      invalid_ = true;
      return;
    }
    const std::size_t n = kuvo_common::varint_size(value);
    if (std::uint8_t* p = claim(n)) kuvo_common::write_varint(value, {p, n});
  }
  // The varint in exactly `length` bytes (1, 2, 4 or 8), for fields patched later.
  void varint_of_length(std::uint64_t value, std::size_t length) {
    if (std::uint8_t* p = claim(length)) write_fixed_varint(value, {p, length});
  }
  void u8(std::uint8_t value) {
    if (std::uint8_t* p = claim(1)) *p = value;
  }
  void u32(std::uint32_t value) {
    if (std::uint8_t* p = claim(4)) kuvo_common::store_u32(p, value);
  }
  void bytes(std::span<const std::uint8_t> run) {
    if (std::uint8_t* p = claim(run.size())) std::copy(run.begin(), run.end(), p);
  }
  void zeros(std::size_t count) {
    if (std::uint8_t* p = claim(count)) std::fill_n(p, count, 0);
  }

  std::size_t position() const { return position_; }
  bool overflowed() const { return overflowed_; }
  // A value no varint can hold was given.
  bool invalid() const { return invalid_; }

  // `value` in exactly out.size() bytes (1, 2, 4 or 8); the caller checked it fits.
  static void write_fixed_varint(std::uint64_t value, std::span<std::uint8_t> out) {
    static constexpr std::uint8_t kPrefix[9] = {0, 0x00, 0x40, 0, 0x80, 0, 0, 0, 0xC0};
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[out.size() - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    out[0] |= kPrefix[out.size()];
  }

 private:
  std::uint8_t* claim(std::size_t n) {
    if (overflowed_) return nullptr;
    if (counting_) {
      position_ += n;
      return nullptr;
    }
    if (n > out_.size() - position_) {
      overflowed_ = true;
      return nullptr;
    }
    std::uint8_t* p = out_.data() + position_;
    position_ += n;
    return p;
  }

  std::span<std::uint8_t> out_;
  std::size_t position_ = 0;
  bool counting_ = false;
  bool overflowed_ = false;
  bool invalid_ = false;
};

}  // namespace kuvo_quic
