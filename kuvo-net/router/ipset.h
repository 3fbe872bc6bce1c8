#pragma once
// Sets of IPv4 and IPv6 networks as sorted, merged lists of inclusive ranges, looked
// up by binary search.
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "kuvo-common/ip_addr.h"

namespace kuvo_net {

__extension__ typedef unsigned __int128 Uint128;

struct IpSet {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> v4;  // (start, end), both included
  std::vector<std::pair<Uint128, Uint128>> v6;
};

// Adds a network written "address/prefix" or a bare address; false (set unchanged)
// when the text is not one.
bool add_cidr(IpSet& set, std::string_view text);

// Raw ranges, as the rule-set reader finds them; `start` may exceed `end` only in
// hostile files, and such a range is kept as written (it contains nothing).
void add_v4_range(IpSet& set, std::uint32_t start, std::uint32_t end);
void add_v6_range(IpSet& set, Uint128 start, Uint128 end);

// Sorts both lists and merges overlapping and touching ranges.
IpSet finish_ip_set(IpSet set);

// An IPv4-mapped IPv6 address is looked up as IPv4.
bool ip_set_contains(const IpSet& set, const kuvo_common::IpAddr& addr);

Uint128 v6_value(const kuvo_common::IpAddr& addr);

}  // namespace kuvo_net
