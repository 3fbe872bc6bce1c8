#include "core/src/resolvers/resolver_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace kuvocore {
namespace {

struct Range {
  Ipv4 base;
  Ipv4 mask;
};

// Never an upstream resolver: unspecified, loopback, link-local, multicast, and the
// tunnel's own network (172.25.213.0/30).
constexpr Range kNotCandidates[] = {{0x00000000, 0xffffffff},
                                    {0x7f000000, 0xff000000},
                                    {0xa9fe0000, 0xffff0000},
                                    {0xe0000000, 0xf0000000},
                                    {0xac19d500, 0xfffffffc}};

std::optional<Ipv4> mapped_ipv4(const Ipv6& bytes) {
  constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes.data(), kPrefix, sizeof kPrefix) != 0) return std::nullopt;
  // The first octet lands in the top byte: 10, 77, 0, 1 becomes 0x0a4d0001.
  return Ipv4(bytes[12]) << 24 | Ipv4(bytes[13]) << 16 | Ipv4(bytes[14]) << 8 | Ipv4(bytes[15]);
}

}  // namespace

std::optional<Ipv4> parse_ipv4(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  in_addr address{};
  if (::inet_pton(AF_INET, copy.c_str(), &address) != 1) return std::nullopt;
  return ntohl(address.s_addr);
}

std::optional<ResolverAddress> parse_resolver_address(std::string_view text) {
  if (auto v4 = parse_ipv4(text)) return ResolverAddress(*v4);
  const std::string copy(text);
  Ipv6 bytes{};
  if (::inet_pton(AF_INET6, copy.c_str(), bytes.data()) != 1) return std::nullopt;
  return ResolverAddress(bytes);
}

std::string ipv4_text(Ipv4 address) {
  // Shifts bind tighter than &, so each term is (address >> n) & 0xff.
  return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 0xff) + "." +
         std::to_string(address >> 8 & 0xff) + "." + std::to_string(address & 0xff);
}

bool is_loopback(const ResolverAddress& address) {
  if (const auto* v4 = std::get_if<Ipv4>(&address)) return (*v4 >> 24) == 127;
  const auto& v6 = std::get<Ipv6>(address);
  if (auto mapped = mapped_ipv4(v6)) return (*mapped >> 24) == 127;
  constexpr Ipv6 kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return v6 == kLoopback;
}

std::vector<Ipv4> resolver_candidates(const std::vector<ResolverAddress>& addresses) {
  std::vector<Ipv4> taken;
  for (const auto& address : addresses) {
    std::optional<Ipv4> v4;
    if (const auto* plain = std::get_if<Ipv4>(&address))
      v4 = *plain;
    else
      v4 = mapped_ipv4(std::get<Ipv6>(address));
    if (!v4) continue;
    const bool excluded =
        std::ranges::any_of(kNotCandidates, [&](const Range& r) { return (*v4 & r.mask) == r.base; });
    // Searching the result itself keeps the order of first appearance, which a sort or set would
    // lose.
    if (excluded || std::ranges::find(taken, *v4) != taken.end()) continue;
    taken.push_back(*v4);
  }
  return taken;
}

}  // namespace kuvocore
