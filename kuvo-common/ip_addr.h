#pragma once
// IP addresses and socket addresses as the engine passes them around: small values
// with no dependency on the network runtime.
#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kuvo_common {

class IpAddr {
 public:
  using V6Bytes = std::array<std::uint8_t, 16>;

  constexpr IpAddr() = default;  // 0.0.0.0
  static constexpr IpAddr v4(std::uint32_t host_order) {
    IpAddr a;
    a.v6_ = false;
    a.bytes_[12] = static_cast<std::uint8_t>(host_order >> 24);
    a.bytes_[13] = static_cast<std::uint8_t>(host_order >> 16);
    a.bytes_[14] = static_cast<std::uint8_t>(host_order >> 8);
    a.bytes_[15] = static_cast<std::uint8_t>(host_order);
    return a;
  }
  static constexpr IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return v4(std::uint32_t{a} << 24 | std::uint32_t{b} << 16 | std::uint32_t{c} << 8 | d);
  }
  static constexpr IpAddr v6(const V6Bytes& bytes) {
    IpAddr a;
    a.v6_ = true;
    a.bytes_ = bytes;
    return a;
  }

  // Dotted decimal (strict: four parts, no leading zeros) or the IPv6 text form.
  static std::optional<IpAddr> parse(std::string_view text);
  static std::optional<IpAddr> parse_v4(std::string_view text);
  static std::optional<IpAddr> parse_v6(std::string_view text);

  constexpr bool is_v4() const { return !v6_; }
  constexpr bool is_v6() const { return v6_; }
  // The IPv4 address in host order (only for is_v4()).
  constexpr std::uint32_t v4_value() const {
    return std::uint32_t{bytes_[12]} << 24 | std::uint32_t{bytes_[13]} << 16 |
           std::uint32_t{bytes_[14]} << 8 | bytes_[15];
  }
  // IPv6 bytes; for IPv4 the bytes of the IPv4-mapped form ::ffff:a.b.c.d.
  constexpr V6Bytes v6_bytes() const {
    if (v6_) return bytes_;
    V6Bytes mapped = bytes_;
    mapped[10] = mapped[11] = 0xff;
    return mapped;
  }
  // The 4 or 16 network-order bytes of the address.
  const std::uint8_t* data() const { return v6_ ? bytes_.data() : bytes_.data() + 12; }
  constexpr std::size_t size() const { return v6_ ? 16 : 4; }

  // ::ffff:a.b.c.d → a.b.c.d; anything else unchanged.
  IpAddr unmapped() const;
  bool is_loopback() const;
  bool is_unspecified() const;
  bool is_multicast() const;

  std::string to_string() const;

  friend constexpr bool operator==(const IpAddr&, const IpAddr&) = default;
  friend constexpr auto operator<=>(const IpAddr&, const IpAddr&) = default;

 private:
  bool v6_ = false;
  V6Bytes bytes_{};  // IPv4 lives in the last four bytes, the others zero
};

struct SocketAddr {
  IpAddr ip;
  std::uint16_t port = 0;

  // "1.2.3.4:80" or "[::1]:80".
  std::string to_string() const;
  friend constexpr bool operator==(const SocketAddr&, const SocketAddr&) = default;
  friend constexpr auto operator<=>(const SocketAddr&, const SocketAddr&) = default;
};

}  // namespace kuvo_common

template <>
struct std::hash<kuvo_common::IpAddr> {
  std::size_t operator()(const kuvo_common::IpAddr& a) const noexcept;
};
template <>
struct std::hash<kuvo_common::SocketAddr> {
  std::size_t operator()(const kuvo_common::SocketAddr& a) const noexcept;
};
