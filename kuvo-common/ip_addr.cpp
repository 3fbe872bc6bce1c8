/*
 * Converts addresses between text and bytes with inet_pton and inet_ntop, classifies them, and
 * supplies the hashes that let them key unordered containers. parse tries IPv4 and then IPv6, and
 * both build their values through v4 and v6. The tests and comparisons here rely on the layout
 * those keep: sixteen bytes, with the first twelve zero for IPv4.
 */
#include "kuvo-common/ip_addr.h"

#include <arpa/inet.h>
#include <cstring>

namespace kuvo_common {

std::optional<IpAddr> IpAddr::parse_v4(std::string_view text) {
  // inet_pton accepts exactly four decimal parts and refuses leading zeros; it would
  // stop at an embedded NUL, so the whole text must be free of them.
  if (text.empty() || text.size() > 15 || text.find('\0') != std::string_view::npos) return std::nullopt;
  char buf[16];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  in_addr addr{};
  if (inet_pton(AF_INET, buf, &addr) != 1) return std::nullopt;
  return v4(ntohl(addr.s_addr));
}

std::optional<IpAddr> IpAddr::parse_v6(std::string_view text) {
  // A text of exactly INET6_ADDRSTRLEN characters still fits, since buf has one more byte for the
  // terminator.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  char buf[INET6_ADDRSTRLEN + 1];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  V6Bytes bytes;
  if (inet_pton(AF_INET6, buf, bytes.data()) != 1) return std::nullopt;
  return v6(bytes);
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  if (auto a = parse_v4(text)) return a;
  return parse_v6(text);
}

IpAddr IpAddr::unmapped() const {
  if (!v6_) return *this;
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes_.data(), kPrefix, 12) != 0) return *this;
  IpAddr a = *this;
  a.v6_ = false;
  a.bytes_[10] = a.bytes_[11] = 0;
  return a;
}

bool IpAddr::is_loopback() const {
  if (!v6_) return bytes_[12] == 127;
  V6Bytes one{};
  one[15] = 1;
  return bytes_ == one;
}

bool IpAddr::is_unspecified() const { return bytes_ == V6Bytes{}; }

bool IpAddr::is_multicast() const { return v6_ ? bytes_[0] == 0xff : (bytes_[12] & 0xF0) == 0xE0; }

std::string IpAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(v6_ ? AF_INET6 : AF_INET, data(), buf, sizeof buf);
  return buf;
}

std::string SocketAddr::to_string() const {
  std::string out = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
  out += ':';
  out += std::to_string(port);
  return out;
}

}  // namespace kuvo_common

std::size_t std::hash<kuvo_common::IpAddr>::operator()(const kuvo_common::IpAddr& a) const noexcept {
  const auto b = a.v6_bytes();
  std::uint64_t hi, lo;
  std::memcpy(&hi, b.data(), 8);
  std::memcpy(&lo, b.data() + 8, 8);
  const std::uint64_t mix = hi * 0x9E3779B97F4A7C15ULL ^ (lo + (a.is_v6() ? 0x5bd1e995 : 0));
  return static_cast<std::size_t>(mix ^ (mix >> 29));
}

std::size_t std::hash<kuvo_common::SocketAddr>::operator()(const kuvo_common::SocketAddr& a) const noexcept {
  return std::hash<kuvo_common::IpAddr>{}(a.ip) * 31 + a.port;
}
