// The tunnel's bring-up as its numbered steps; the work of each lives with its concern.
#include "kuvo-engine/tunnel/start_tunnel.h"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <utility>

#include "kuvo-common/log.h"
#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-core/config/config.h"
#include "kuvo-engine/intake/assemble.h"
#include "kuvo-engine/intake/system_resolvers.h"
#include "kuvo-engine/tunnel/stage_timer.h"
#include "kuvo-tun/stack_stats.h"
#include "kuvo-tun/system/outside_probe.h"
#include "kuvo-tun/system/resolver.h"
#include "kuvo-tun/system/tun_bring_up.h"

namespace kuvoengine {
namespace {

constexpr kuvo_common::Logger kStartLog{"kuvoengine::tunnel"};

// One connection per node (or the edge in front of it), for the outside probe.
std::vector<kuvo_common::SocketAddr> probe_targets(
    const std::vector<kuvo_core::config::Outbound>& outbounds) {
  std::vector<kuvo_common::SocketAddr> targets;
  for (const auto& outbound : outbounds) {
    if (outbound.type != "naive") continue;
    std::optional<kuvo_common::IpAddr> address;
    std::uint16_t port = 443;
    if (outbound.cdn) {
      address = kuvo_common::IpAddr::parse(outbound.cdn->address);
    } else if (outbound.server) {
      address = kuvo_common::IpAddr::parse(*outbound.server);
      port = outbound.server_port.value_or(port);
    }
    if (!address) continue;
    const kuvo_common::SocketAddr target{*address, port};
    if (std::find(targets.begin(), targets.end(), target) == targets.end()) targets.push_back(target);
  }
  return targets;
}

std::string joined(const std::vector<kuvo_common::IpAddr>& addresses) {
  if (addresses.empty()) return "нет";
  std::string text;
  for (const auto& address : addresses) {
    if (!text.empty()) text += ", ";
    text += address.to_string();
  }
  return text;
}

// Until the bring-up has succeeded, the DNS hand-over is undone with the routes.
struct HandOverGuard {
  std::optional<std::string> interface;
  ~HandOverGuard() {
    if (!interface) return;
    kuvo_tun::revert_system_dns(*interface);
    flush_system_dns_caches();
  }
};

}  // namespace

asio::awaitable<std::expected<ActiveTunnel, StartFailure>> start_tunnel(std::string path,
                                                                        TunnelEndSender tunnel_end,
                                                                        kuvo_common::runtime::Clock& clock) {
  StageTimer timer(clock);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;

  // 1. The document; its node names start resolving meanwhile.
  auto reading = read_document_stage(std::move(path), timer);
  auto document = co_await std::move(reading);
  if (!document) co_return std::unexpected(std::move(document.error()));

  // 2. The TUN interface.
  const std::string& name = document->interface_name;
  const TunnelSettings& link = document->settings;
  auto device = kuvo_tun::bring_up_tun(executor, name, {link.address, link.prefix, link.mtu});
  if (!device) co_return std::unexpected(StartFailure{ReportKind::Start, std::move(device.error())});
  timer.mark("интерфейс");

  // 3. The node addresses, pinned into the document, which is typed again.
  auto settling = settle_node_stage(*document, timer, clock);
  auto settled = co_await std::move(settling);
  if (!settled) co_return std::unexpected(std::move(settled.error()));
  auto pinned = pin_node_addresses(std::move(document->tree), *settled);
  auto typed = kuvo_core::config::parse_config(pinned.tree);
  if (!typed) co_return std::unexpected(StartFailure{ReportKind::Config, std::move(typed.error().text)});
  const TunnelSettings settings{typed->tun_mtu, typed->tun_address, typed->tun_prefix};
  kStartLog.info("ноды мимо туннеля: {}", joined(pinned.node_addresses));
  kStartLog.info("интерфейс {} поднят: {}/{}, MTU {}", name, settings.address.to_string(), settings.prefix,
                 settings.mtu);

  // 4. The engine's own sockets keep to the physical uplink; a look past the tunnel.
  std::optional<kuvo_tun::Uplink> uplink;
  if (document->auto_route) {
    uplink = kuvo_tun::find_uplink();
    if (uplink) {
      kStartLog.info("свои сокеты идут через {} (номер {})", uplink->name, uplink->index);
    } else {
      kStartLog.warn("физический интерфейс не найден — свои сокеты пойдут по общей таблице");
    }
  }
  if (auto targets = probe_targets(typed->config.outbounds); !targets.empty())
    kuvo_common::runtime::spawn(executor, kuvo_tun::probe_outside(std::move(targets), uplink)).detach();

  // 5. Routes and the system's DNS into the tunnel. The system's resolvers are read
  // before: afterwards the system would name the tunnel itself.
  auto resolvers = read_system_resolvers();
  std::optional<kuvo_tun::RouteRecords> routes;
  HandOverGuard hand_over;
  if (document->auto_route) {
    routes = kuvo_tun::install_split_routes(name, pinned.node_addresses);
    kStartLog.info("маршрут по умолчанию забран в туннель");
    if (auto dns = kuvo_tun::tunnel_dns_address(settings.address, settings.prefix)) {
      hand_over.interface = name;
      kuvo_tun::revert_system_dns(name);
      kuvo_tun::hand_over_system_dns(name, *dns);
    }
  }
  timer.mark("маршруты");

  // 6. The instance.
  auto instance = assemble_instance(typed->config, uplink, std::move(resolvers), executor);
  if (!instance) co_return std::unexpected(failure_of(std::move(instance.error())));
  timer.mark("ядро");

  // 7. Its counters endpoint and its run on the device.
  ActiveTunnel tunnel(tunnel_end);
  tunnel.stats_task = start_counters(executor, *instance, typed->config.experimental.stats_api, uplink);
  tunnel.instance_task = spawn_instance(executor, *instance, *device, settings, tunnel_end);
  flush_system_dns_caches();
  kStartLog.info("туннель поднят за {}", format_duration(timer.since_start()));

  hand_over.interface.reset();
  tunnel.interface_name = name;
  tunnel.node_addresses = std::move(pinned.node_addresses);
  tunnel.routes = std::move(routes);
  tunnel.uplink = std::move(uplink);
  tunnel.egress = kuvo_tun::default_route_via_ip();
  tunnel.link_down = name;
  tunnel.settings = settings;
  tunnel.device = std::move(*device);
  tunnel.node_map = std::move(*settled);
  tunnel.instance = std::move(*instance);
  tunnel.auto_route = document->auto_route;
  co_return tunnel;
}

}  // namespace kuvoengine
