#pragma once
// The routing decision every flow takes before anything is sent on its behalf: which
// host it is really for (fake address → name, the first bytes of a TCP flow), what the
// rules say about it, and which outbound carries it, or whether it is refused.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kuvo-common/ip_addr.h"
#include "kuvo-common/log.h"
#include "kuvo-common/target_host.h"
#include "kuvo-core/flows/instance_log.h"
#include "kuvo-net/process/process_info.h"
#include "kuvo-net/router/rules.h"
#include "kuvo-transport/outbound.h"

namespace kuvo_common::runtime {
class Clock;
}
namespace kuvo_net {
class FakeIpStore;
class NodeBlockList;
}  // namespace kuvo_net
namespace kuvo_tun {
class TunTcpConn;
}

namespace kuvo_core {

// How long a TCP flow waits for the application's first bytes when sniffing is on.
inline constexpr std::chrono::milliseconds kSniffWait{150};

// What the decision reads of the running instance. The pointers may be null: no fake
// pool, no process lookup (the switch is off), no block list.
struct FlowRouting {
  const kuvo_net::Router* router = nullptr;
  const std::vector<kuvo_transport::OutboundHandler>* outbounds = nullptr;
  const kuvo_net::FakeIpStore* fake_ips = nullptr;
  kuvo_net::ProcessFinder* processes = nullptr;
  kuvo_net::NodeBlockList* blocked = nullptr;
  bool sniffing = false;
};

// "direct", "naive", "hysteria2", "reject".
std::string_view outbound_kind_name(kuvo_transport::OutboundKind kind);

// A target as the log lines show it: host:port, an IPv6 address in brackets.
std::string target_text(const kuvo_common::TargetHost& host, std::uint16_t port);

// Step 1 for both kinds of flow: the destination itself, or the name the fake-address
// store holds for it. Nothing when the destination is a fake address without a name.
struct FlowTarget {
  kuvo_common::TargetHost host;
  bool from_fake = false;  // the name came from the fake-address store
};
std::optional<FlowTarget> flow_target(const FlowRouting& routing, const kuvo_common::SocketAddr& destination);

// The first rule that matches, else the final action.
kuvo_net::RouteAction decide_route(const kuvo_net::Router& router, const kuvo_net::FlowMeta& meta);

// The owner of the flow's socket when the lookup is on; the /proc scan runs on the
// blocking pool.
asio::awaitable<std::optional<kuvo_net::ProcessInfo>> find_flow_process(
    const FlowRouting& routing, kuvo_net::Network network, const kuvo_common::SocketAddr& source);

enum class TcpRefusal : std::uint8_t {
  FakeWithoutName,  // "подставной адрес {} без имени — отказ"
  ByRule,           // "TCP {} → {}: отказ по правилам"
  NodeBlocked,      // "TCP {} → {}: в списке блокировки ноды, сброс"
};

// A TCP flow's decision: where it goes and what sniffing held back.
struct TcpDecision {
  kuvo_common::TargetHost target;  // what the outbound is asked to reach
  std::uint16_t port = 0;
  bool from_fake = false;
  std::optional<std::string> sniffed_name;
  std::optional<std::string_view> protocol;
  std::optional<kuvo_net::ProcessInfo> process;
  std::optional<std::vector<std::uint8_t>> first_chunk;  // sent before anything else, uncounted
  std::size_t outbound = 0;                              // position in the outbound list
};

// Runs the steps of a TCP flow's decision and logs a refusal's line; closing the
// connection after a refusal is the caller's.
asio::awaitable<std::expected<TcpDecision, TcpRefusal>> decide_tcp_flow(kuvo_tun::TunTcpConn& conn,
                                                                        const FlowRouting& routing,
                                                                        kuvo_common::runtime::Clock& clock);

}  // namespace kuvo_core
