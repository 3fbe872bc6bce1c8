#pragma once
// TCP sequence numbers live on a circle of 2^32: every comparison is modular
// (RFC 9293 §3.4), valid while the two numbers are less than 2^31 apart.
#include <fmt/format.h>
#include <cstdint>

namespace kuvo_tun::tcpip {

class SeqNumber {
 public:
  constexpr SeqNumber() = default;
  constexpr explicit SeqNumber(std::uint32_t value) : value_(value) {}
  constexpr std::uint32_t value() const { return value_; }

  constexpr SeqNumber operator+(std::uint32_t n) const { return SeqNumber(value_ + n); }
  constexpr SeqNumber operator-(std::uint32_t n) const { return SeqNumber(value_ - n); }
  constexpr SeqNumber& operator+=(std::uint32_t n) {
    value_ += n;
    return *this;
  }
  // Signed distance from `other` to this number.
  constexpr std::int32_t operator-(SeqNumber other) const {
    return static_cast<std::int32_t>(value_ - other.value_);
  }
  // Non-negative distance; only for a pair known to be ordered (a >= b).
  constexpr std::uint32_t since(SeqNumber earlier) const { return value_ - earlier.value_; }

  friend constexpr bool operator==(SeqNumber, SeqNumber) = default;
  friend constexpr bool operator<(SeqNumber a, SeqNumber b) { return (a - b) < 0; }
  friend constexpr bool operator<=(SeqNumber a, SeqNumber b) { return (a - b) <= 0; }
  friend constexpr bool operator>(SeqNumber a, SeqNumber b) { return (a - b) > 0; }
  friend constexpr bool operator>=(SeqNumber a, SeqNumber b) { return (a - b) >= 0; }

 private:
  std::uint32_t value_ = 0;
};

constexpr SeqNumber seq_max(SeqNumber a, SeqNumber b) { return a < b ? b : a; }
constexpr SeqNumber seq_min(SeqNumber a, SeqNumber b) { return a < b ? a : b; }

}  // namespace kuvo_tun::tcpip

template <>
struct fmt::formatter<kuvo_tun::tcpip::SeqNumber> : fmt::formatter<std::uint32_t> {
  auto format(kuvo_tun::tcpip::SeqNumber s, fmt::format_context& ctx) const {
    return fmt::formatter<std::uint32_t>::format(s.value(), ctx);
  }
};
