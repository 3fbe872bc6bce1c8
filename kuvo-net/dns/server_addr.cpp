/*
 * Turns the text of a DNS server address into an address and port. The form with an explicit port
 * is tried first, then a bare IPv4 and a bare IPv6 address, which get the default DNS port.
 */
#include "kuvo-net/dns/server_addr.h"

namespace kuvo_net::dns {

namespace {

// One or more decimal digits (leading zeros allowed), at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps `port` within 65535 before the next step, so even a very
    // long digit string cannot overflow 32 bits.
    if (port > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

// An address and a port: "a.b.c.d:port" or "[v6]:port".
std::optional<kuvo_common::SocketAddr> parse_socket_addr(std::string_view text) {
  // The last colon separates the port, since an IPv6 host contains colons itself.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  const std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const auto ip = kuvo_common::IpAddr::parse_v6(host.substr(1, host.size() - 2));
    if (!ip) return std::nullopt;
    return kuvo_common::SocketAddr{*ip, *port};
  }
  const auto ip = kuvo_common::IpAddr::parse_v4(host);
  if (!ip) return std::nullopt;
  return kuvo_common::SocketAddr{*ip, *port};
}

}  // namespace

std::optional<kuvo_common::SocketAddr> parse_dns_server_addr(std::string_view text) {
  // A bare "2001:db8::1" fails here although "1" reads as a port: "2001:db8:" has no brackets and
  // is not IPv4. The IPv6 attempt below then takes the whole text.
  if (auto addr = parse_socket_addr(text)) return addr;
  if (auto ip = kuvo_common::IpAddr::parse_v4(text))
    return kuvo_common::SocketAddr{*ip, kuvo_common::kDnsPort};
  if (auto ip = kuvo_common::IpAddr::parse_v6(text))
    return kuvo_common::SocketAddr{*ip, kuvo_common::kDnsPort};
  return std::nullopt;
}

}  // namespace kuvo_net::dns
