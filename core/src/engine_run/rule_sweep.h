#pragma once
// The policy-rule part of the start-up clean-up: with no tunnel interface and no route
// in the tunnel's table, rules of the tunnel's priority band (9000–9015) in its table
// (2022) are leftovers of a run that ended without an orderly stop, and are deleted.
#include <expected>
#include <functional>
#include <string_view>

#include "core/src/netlink/netlink_socket.h"

namespace kuvocore {

inline constexpr std::string_view kRulesRemoved = "[cleanup] убрано осиротевших правил маршрутизации: {}";
inline constexpr std::string_view kRulesFailed =
    "[cleanup] не удалось убрать правил: {} (останутся до перезагрузки)";

// How the sweep reaches the kernel: each request gets a socket of its own.
struct RuleSweepNet {
  std::function<std::expected<NetlinkSocket, IoError>()> open_socket = [] { return NetlinkSocket::open(); };
  std::function<bool()> tunnel_exists;  // empty: asks the system for "kuvotun"
};

struct RuleSweepCounts {
  int removed = 0;
  int failed = 0;
  friend bool operator==(const RuleSweepCounts&, const RuleSweepCounts&) = default;
};

// Deletes the leftover rules; nothing when a tunnel lives (its interface, or a route
// in its table).
RuleSweepCounts sweep_rules(const RuleSweepNet& net);

// The sweep over `net`, with its count lines in the service log.
void sweep_and_log_rules(const RuleSweepNet& net);

// The sweep over the system's netlink, with its count lines in the service log.
void sweep_orphan_rules();

}  // namespace kuvocore
