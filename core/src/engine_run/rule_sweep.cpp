/*
 * Removes leftover policy rules over netlink, but only after finding no sign of a living tunnel.
 * Both address families are dumped and filtered by priority band and table, and the matches are
 * then deleted one by one. A rule the kernel will not delete by its full description is tried
 * again by priority and table. The counts travel back to the caller, and the logging wrapper turns
 * them into lines.
 */
#include "core/src/engine_run/rule_sweep.h"

#include <fmt/format.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "core/src/log/service_log.h"
#include "core/src/netlink/netlink_attributes.h"

namespace kuvocore {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kTunnelTable = 2022;
constexpr std::uint32_t kBandFirst = 9000;
constexpr std::uint32_t kBandLast = 9015;
constexpr std::uint16_t kPriorityAttribute = 6;  // FRA_PRIORITY
constexpr std::uint16_t kTableAttribute = 15;    // FRA_TABLE and RTA_TABLE alike
// This header field is a single byte and cannot hold 2022, so a table of that size has to come
// from the attribute.
constexpr std::size_t kTableByte = 4;            // of both the route and the rule header

// Both families are kept because the two deletion attempts differ: the first uses the one in the
// rule's header, the fallback the one that was asked for in the dump.
struct Rule {
  std::uint8_t dumped_family = 0;  // the dump that listed it
  std::uint8_t family = 0;
  std::uint32_t priority = 0;
  std::uint32_t table = 0;
  Bytes attributes;
};

std::expected<std::vector<Bytes>, IoError> dump(const RuleSweepNet& net, std::uint16_t type,
                                                std::uint8_t family) {
  auto socket = net.open_socket();
  if (!socket) return std::unexpected(socket.error());
  if (auto sent = socket->send(type, NLM_F_DUMP, family, {}); !sent) return std::unexpected(sent.error());
  return socket->recv_dump();
}

// Prefers the attribute and falls back to the header byte. The body must be at least
// kFamilyHeaderSize long, so callers check its length first.
std::uint32_t table_of(std::span<const std::uint8_t> body) {
  return attribute_u32(body.subspan(kFamilyHeaderSize), kTableAttribute).value_or(body[kTableByte]);
}

bool route_in_tunnel_table(const RuleSweepNet& net) {
  const auto routes = dump(net, RTM_GETROUTE, AF_UNSPEC);
  if (!routes) return false;
  for (const Bytes& body : *routes) {
    if (body.size() >= 16 && table_of(body) == kTunnelTable) return true;
  }
  return false;
}

std::vector<Rule> band_rules(const RuleSweepNet& net, std::uint8_t family) {
  std::vector<Rule> rules;
  const auto bodies = dump(net, RTM_GETRULE, family);
  // A failed dump yields no rules, so one family's failure does not stop the sweep of the other.
  if (!bodies) return rules;
  for (const Bytes& body : *bodies) {
    if (body.size() < kFamilyHeaderSize) continue;
    const std::span<const std::uint8_t> attributes = std::span(body).subspan(kFamilyHeaderSize);
    // The attributes are copied as they came, so that the deletion can describe the rule exactly
    // as the kernel listed it. A missing priority reads as 0, which lies outside the band.
    Rule rule{.dumped_family = family,
              .family = body[0],
              .priority = attribute_u32(attributes, kPriorityAttribute).value_or(0),
              .table = table_of(body),
              .attributes = Bytes(attributes.begin(), attributes.end())};
    // Only the tunnel's own table: a band rule elsewhere belongs to another program.
    if (rule.priority >= kBandFirst && rule.priority <= kBandLast && rule.table == kTunnelTable)
      rules.push_back(std::move(rule));
  }
  return rules;
}

bool delete_rule(const RuleSweepNet& net, std::uint8_t family, std::span<const std::uint8_t> attributes) {
  auto socket = net.open_socket();
  if (!socket) return false;
  if (!socket->send(RTM_DELRULE, NLM_F_ACK, family, attributes)) return false;
  return socket->recv_ack().has_value();
}

// Appends one attribute: two bytes of length, two of type, four of value. The length counts its
// own header, and 8 is already a multiple of four, so no padding is needed. Priority 9003 becomes
// 08 00 06 00 2B 23 00 00 on a little-endian machine.
void put_attribute(Bytes& bytes, std::uint16_t type, std::uint32_t value) {
  const std::uint16_t length = 8;
  bytes.resize(bytes.size() + 8);
  std::uint8_t* at = bytes.data() + bytes.size() - 8;
  std::memcpy(at, &length, 2);
  std::memcpy(at + 2, &type, 2);
  std::memcpy(at + 4, &value, 4);
}

// The fallback names the rule by priority and table alone, so that it can only ever
// remove a rule of the tunnel's own.
Bytes priority_and_table(std::uint32_t priority) {
  Bytes bytes;
  put_attribute(bytes, kPriorityAttribute, priority);
  put_attribute(bytes, kTableAttribute, kTunnelTable);
  return bytes;
}

}  // namespace

RuleSweepCounts sweep_rules(const RuleSweepNet& net) {
  const bool tunnel = net.tunnel_exists ? net.tunnel_exists() : ::if_nametoindex("kuvotun") != 0;
  // Either sign of life is enough to leave the rules alone; the routes are dumped only when the
  // interface is absent.
  if (tunnel || route_in_tunnel_table(net)) return {};
  std::vector<Rule> rules = band_rules(net, AF_INET);
  // Both lists are complete before the first deletion, so no dump is read while rules are
  // disappearing.
  std::ranges::move(band_rules(net, AF_INET6), std::back_inserter(rules));
  RuleSweepCounts counts;
  for (const Rule& rule : rules) {
    // The fallback is sent only when the first attempt fails, and each rule is counted once, as
    // removed or as failed.
    if (delete_rule(net, rule.family, rule.attributes) ||
        delete_rule(net, rule.dumped_family, priority_and_table(rule.priority)))
      ++counts.removed;
    else
      ++counts.failed;
  }
  return counts;
}

void sweep_and_log_rules(const RuleSweepNet& net) {
  const auto counts = sweep_rules(net);
  if (counts.removed > 0) log_vpn(fmt::format(fmt::runtime(kRulesRemoved), counts.removed));
  if (counts.failed > 0) log_vpn(fmt::format(fmt::runtime(kRulesFailed), counts.failed));
}

// The empty braces select the defaults: real netlink sockets and the system's own interface check.
void sweep_orphan_rules() { sweep_and_log_rules({}); }

}  // namespace kuvocore
