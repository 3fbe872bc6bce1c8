#pragma once
// Whether a DNS server answers at all: one NS question for the root over UDP port 53.
#include <array>
#include <cstdint>
#include <functional>
#include <span>

#include "core/src/resolvers/resolver_address.h"

namespace kuvocore {

// Fills the buffer from a secure random source; 0 or the errno of the failure.
using RandomFill = std::function<int(std::span<unsigned char>)>;

inline constexpr std::size_t kProbeQuerySize = 17;
inline constexpr std::uint16_t kDnsPort = 53;

// Header with recursion desired and one question, then the root name, type NS, class IN.
std::array<std::uint8_t, kProbeQuerySize> probe_query(std::uint16_t id);

// At least a header, our id, and the response bit set.
bool is_probe_answer(std::span<const std::uint8_t> reply, std::uint16_t id);

// Asks `server` (port `port`) and waits for its answer up to 2 s. False on any failure,
// a failing random source among them.
bool probe_dns_server(Ipv4 server, const RandomFill& random, std::uint16_t port = kDnsPort);

}  // namespace kuvocore
