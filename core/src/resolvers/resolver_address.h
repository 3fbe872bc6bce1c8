#pragma once
// Addresses of DNS servers as the system names them, and which of them can stand in as
// the engine's direct resolver.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kuvocore {

// An IPv4 address in host order.
using Ipv4 = std::uint32_t;
using Ipv6 = std::array<std::uint8_t, 16>;
using ResolverAddress = std::variant<Ipv4, Ipv6>;

// A dotted IPv4 text or an IPv6 text without zone; nothing otherwise.
std::optional<ResolverAddress> parse_resolver_address(std::string_view text);
std::optional<Ipv4> parse_ipv4(std::string_view text);
std::string ipv4_text(Ipv4 address);

// 127.0.0.0/8, ::1 or ::ffff:127.x.x.x.
bool is_loopback(const ResolverAddress& address);

// The IPv4 addresses that may serve as an upstream resolver, in order and each once:
// IPv4-mapped IPv6 counts as its IPv4 address, other IPv6 is skipped, and so are the
// unspecified, loopback, link-local and multicast ranges and the tunnel's own network.
std::vector<Ipv4> resolver_candidates(const std::vector<ResolverAddress>& addresses);

}  // namespace kuvocore
