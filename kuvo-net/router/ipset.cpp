/*
 * Turns network texts and raw ranges into lists of inclusive integer ranges, one list for IPv4 and
 * one for IPv6, and answers membership by binary search. Adding only appends, so finish_ip_set has
 * to run after the last addition and before the first ip_set_contains, which relies on sorted,
 * merged lists.
 */
#include "kuvo-net/router/ipset.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace kuvo_net {

using kuvo_common::IpAddr;

namespace {

constexpr unsigned kMaxPrefixText = 255;

// Decimal 0..255 with an optional leading "+".
std::optional<unsigned> parse_prefix(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so v is at most 255 before the next multiplication and a long run
    // of digits cannot overflow it.
    if (v > kMaxPrefixText) return std::nullopt;
  }
  return v;
}

template <class T>
std::vector<std::pair<T, T>> merge(std::vector<std::pair<T, T>> ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<T, T>> out;
  out.reserve(ranges.size());
  for (const auto& r : ranges) {
    if (!out.empty()) {
      const T last_end = out.back().second;
      // One past the end, so that touching ranges such as 10-19 and 20-29 merge. At the type's
      // maximum the addition would wrap to 0.
      const T limit = last_end == std::numeric_limits<T>::max() ? last_end : last_end + 1;
      if (r.first <= limit) {
        // The next range may lie inside the last one: 1-9 followed by 2-3 must still end at 9.
        out.back().second = std::max(last_end, r.second);
        continue;
      }
    }
    out.push_back(r);
  }
  return out;
}

template <class T>
bool contains(const std::vector<std::pair<T, T>>& ranges, T v) {
  // Finds the first range that starts after v; only the one before it can hold v. With 10-19 and
  // 20-29, 25 gives the end of the list and is checked against 20-29.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), v,
                             [](T value, const std::pair<T, T>& r) { return value < r.first; });
  if (it == ranges.begin()) return false;
  return v <= std::prev(it)->second;
}

}  // namespace

Uint128 v6_value(const IpAddr& addr) {
  Uint128 v = 0;
  for (std::uint8_t b : addr.v6_bytes()) v = (v << 8) | b;
  return v;
}

bool add_cidr(IpSet& set, std::string_view text) {
  // The address parser works on C strings: an embedded NUL would cut the text short.
  if (text.find('\0') != std::string_view::npos) return false;
  std::optional<unsigned> prefix;
  const std::size_t slash = text.find('/');
  std::string_view addr_text = text;
  if (slash != std::string_view::npos) {
    addr_text = text.substr(0, slash);
    prefix = parse_prefix(text.substr(slash + 1));
    if (!prefix) return false;
  }
  if (auto v4 = IpAddr::parse_v4(addr_text)) {
    const std::uint32_t a = v4->v4_value();
    const unsigned p = prefix.value_or(32);
    // Handled apart because shifting a 32-bit value by 32 is undefined.
    if (p == 0) {
      add_v4_range(set, 0, UINT32_MAX);
    } else if (p >= 32) {
      add_v4_range(set, a, a);
    } else {
      const std::uint32_t host = (std::uint32_t{1} << (32 - p)) - 1;
      add_v4_range(set, a & ~host, a | host);
    }
    return true;
  }
  if (auto v6 = IpAddr::parse_v6(addr_text)) {
    const Uint128 a = v6_value(*v6);
    const unsigned p = prefix.value_or(128);
    if (p == 0) {
      add_v6_range(set, 0, ~Uint128{0});
    } else if (p >= 128) {
      add_v6_range(set, a, a);
    } else {
      const Uint128 host = (Uint128{1} << (128 - p)) - 1;
      add_v6_range(set, a & ~host, a | host);
    }
    return true;
  }
  return false;
}

void add_v4_range(IpSet& set, std::uint32_t start, std::uint32_t end) { set.v4.emplace_back(start, end); }
void add_v6_range(IpSet& set, Uint128 start, Uint128 end) { set.v6.emplace_back(start, end); }

IpSet finish_ip_set(IpSet set) {
  set.v4 = merge(std::move(set.v4));
  set.v6 = merge(std::move(set.v6));
  return set;
}

bool ip_set_contains(const IpSet& set, const IpAddr& addr) {
  const IpAddr a = addr.unmapped();
  if (a.is_v4()) return contains(set.v4, a.v4_value());
  return contains(set.v6, v6_value(a));
}

}  // namespace kuvo_net
