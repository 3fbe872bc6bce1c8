#pragma once
// A byte string of at most N bytes kept inline: traffic secrets and connection ids.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kuvo_quic {

template <std::size_t N>
struct BoundedBytes {
  static_assert(N <= 255);
  std::array<std::uint8_t, N> bytes{};
  std::uint8_t length = 0;

  // Nothing for more than N bytes.
  static std::optional<BoundedBytes> from(std::span<const std::uint8_t> input) {
    if (input.size() > N) return std::nullopt;
    BoundedBytes out;
    std::copy(input.begin(), input.end(), out.bytes.begin());
    out.length = static_cast<std::uint8_t>(input.size());
    return out;
  }
  std::span<const std::uint8_t> view() const { return {bytes.data(), length}; }
  bool operator==(const BoundedBytes& other) const {
    return length == other.length && std::equal(bytes.begin(), bytes.begin() + length, other.bytes.begin());
  }
};

}  // namespace kuvo_quic
