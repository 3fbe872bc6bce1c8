/*
 * Collects DNS server addresses from resolv.conf files and then from the gateways of the kernel's
 * default IPv4 routes. The route dump comes in as a callable, so the same merging code runs on the
 * live kernel or on supplied data. A source that yields nothing adds nothing and does not stop the
 * others.
 */
#include "core/src/resolvers/system_resolvers.h"

#include <arpa/inet.h>

#include "core/src/netlink/netlink_attributes.h"
#include "core/src/netlink/netlink_socket.h"
#include "core/src/resolvers/nameservers.h"

namespace kuvocore {
namespace {

constexpr std::uint16_t kGetRoute = 26;
constexpr std::uint16_t kDumpFlags = 0x300;
constexpr std::uint8_t kFamilyIpv4 = 2;
constexpr std::uint16_t kDestinationAttribute = 1;
constexpr std::uint16_t kGatewayAttribute = 5;
// Offset of the destination prefix length within the message's fixed header.
constexpr std::size_t kDestinationLengthByte = 1;

}  // namespace

std::vector<std::vector<std::uint8_t>> dump_ipv4_routes() {
  auto socket = NetlinkSocket::open();
  if (!socket) return {};
  if (!socket->send(kGetRoute, kDumpFlags, kFamilyIpv4, {})) return {};
  auto routes = socket->recv_dump();
  // A failed dump looks the same to callers as a system without routes.
  return routes ? std::move(*routes) : std::vector<std::vector<std::uint8_t>>{};
}

std::vector<Ipv4> default_gateways(std::span<const std::vector<std::uint8_t>> routes) {
  std::vector<Ipv4> gateways;
  for (const auto& route : routes) {
    // Without this check the unsigned subtraction below would wrap for a short message and the
    // span would run past its end.
    if (route.size() < kFamilyHeaderSize) continue;
    const std::span<const std::uint8_t> attributes(route.data() + kFamilyHeaderSize,
                                                   route.size() - kFamilyHeaderSize);
    const auto destination = attribute_u32(attributes, kDestinationAttribute);
    // Zero reads the same in either byte order, so the destination needs no ntohl, unlike the
    // gateway.
    const bool is_default = route[kDestinationLengthByte] == 0 || (destination && *destination == 0);
    if (!is_default) continue;
    // Attribute values are in network order, as the kernel wrote them.
    if (const auto gateway = attribute_u32(attributes, kGatewayAttribute))
      gateways.push_back(ntohl(*gateway));
  }
  return gateways;
}

std::vector<ResolverAddress> system_resolvers(std::span<const std::string_view> files,
                                              const RouteDump& routes) {
  // Repeats are kept here; resolver_candidates drops them later.
  std::vector<ResolverAddress> found;
  for (const auto file : files) {
    auto listed = read_nameservers(std::filesystem::path(file));
    found.insert(found.end(), listed.begin(), listed.end());
  }
  const auto dump = routes();
  for (const Ipv4 gateway : default_gateways(dump)) found.emplace_back(gateway);
  return found;
}

std::vector<ResolverAddress> system_resolvers() {
  return system_resolvers(kResolvConfFiles, dump_ipv4_routes);
}

}  // namespace kuvocore
