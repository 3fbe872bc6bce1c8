#pragma once
// Every DNS server the system knows of: the resolv.conf files of the usual managers,
// then the default gateways from the kernel's IPv4 routes.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "core/src/resolvers/resolver_address.h"

namespace kuvocore {

inline constexpr std::array<std::string_view, 6> kResolvConfFiles = {"/etc/resolv.conf",
                                                                     "/etc/resolv.conf.dnsmasq",
                                                                     "/run/systemd/resolve/resolv.conf",
                                                                     "/var/run/NetworkManager/resolv.conf",
                                                                     "/run/NetworkManager/resolv.conf",
                                                                     "/run/connman/resolv.conf"};

// The bodies of an IPv4 route dump's messages; empty when it could not be had.
using RouteDump = std::function<std::vector<std::vector<std::uint8_t>>()>;

// The kernel's IPv4 routes through a route-netlink dump.
std::vector<std::vector<std::uint8_t>> dump_ipv4_routes();

// The gateway of every default route (destination length 0 or destination 0.0.0.0)
// that names one, in dump order.
std::vector<Ipv4> default_gateways(std::span<const std::vector<std::uint8_t>> routes);

// The nameservers of `files` in order, then the default gateways of `routes`.
std::vector<ResolverAddress> system_resolvers(std::span<const std::string_view> files,
                                              const RouteDump& routes);

// The same for the system's own files and routes.
std::vector<ResolverAddress> system_resolvers();

}  // namespace kuvocore
