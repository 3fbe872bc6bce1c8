/*
 * Swaps the instance behind a live tunnel, for a new config or for a changed way out of the
 * machine. on_egress_change decides whether a route change matters and then calls reload_tunnel,
 * which builds the new instance in full before it stops the old one. Both work on the same
 * ActiveTunnel, whose device and settings outlive the swap. New node names are resolved through
 * the old instance, so that has to happen while it still runs.
 */
#include "kuvo-engine/tunnel/reload.h"

#include <asio/this_coro.hpp>
#include <chrono>

#include <fmt/format.h>

#include "kuvo-common/log.h"
#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-core/config/config.h"
#include "kuvo-engine/intake/assemble.h"
#include "kuvo-engine/intake/node_names.h"
#include "kuvo-engine/intake/read_config.h"
#include "kuvo-net/dns/fakeip/fakeip.h"
#include "kuvo-net/dns/resolver.h"
#include "kuvo-transport/hysteria2/client.h"
#include "kuvo-tun/system/netwatch.h"

namespace kuvoengine {
namespace {

constexpr kuvo_common::Logger kReloadLog{"kuvoengine::tunnel"};
// Only the rejection of a fake address is logged under this name; the other messages here use
// kReloadLog.
constexpr kuvo_common::Logger kResolveLog{"kuvoengine::resolve"};
// Bounds the wait for the old counters task, so that it cannot hold up a reload for long.
constexpr auto kStatsStopLimit = std::chrono::seconds(1);

// Resolves the node names the map does not hold yet through the running instance.
asio::awaitable<std::expected<void, StartFailure>> resolve_new_names(const std::vector<std::string>& names,
                                                                     ActiveTunnel& tunnel) {
  // The copy keeps hold of the running instance while the lookups below suspend this coroutine.
  auto instance = tunnel.instance;
  for (const auto& name : names) {
    // A name already in the map keeps its address. Names added here stay even if the reload fails
    // later, so a second try does not look them up again.
    if (tunnel.node_map.contains(name)) continue;
    if (!instance || !instance->dns.resolver)
      co_return std::unexpected(
          StartFailure{ReportKind::Create, fmt::format("имя ноды «{}» не разрешилось", name)});
    auto lookup = kuvo_net::dns::resolve_host(*instance->dns.resolver, name);
    auto answer = co_await std::move(lookup);
    if (!answer)
      co_return std::unexpected(
          StartFailure{ReportKind::Create, fmt::format("имя ноды «{}»: {}", name, answer.error())});
    std::optional<kuvo_common::IpAddr> chosen;
    for (const auto& address : *answer) {
      if (address.is_v4()) {
        chosen = address;
        break;
      }
    }
    // The first IPv4 address wins, wherever it stands: an answer of one IPv6 and then one IPv4
    // address gives the IPv4 one. Without any, the first address is taken; an empty answer leaves
    // nothing chosen and fails below.
    if (!chosen && !answer->empty()) chosen = answer->front();
    // The running resolver may answer with a fake address, which stands for a name only inside the
    // tunnel. A node pinned to one could not be reached, so the choice is cleared and the name
    // counts as unresolved.
    if (chosen && is_fake_range_address(*chosen)) {
      kResolveLog.error("имя ноды «{}» разрешилось в подставной адрес {} — ответ отвергнут", name,
                        chosen->to_string());
      chosen.reset();
    }
    if (!chosen)
      co_return std::unexpected(
          StartFailure{ReportKind::Create, fmt::format("имя ноды «{}» не разрешилось", name)});
    kReloadLog.info("нода «{}» — это {}", name, chosen->to_string());
    tunnel.node_map.emplace(name, *chosen);
  }
  co_return std::expected<void, StartFailure>{};
}

}  // namespace

// Works in two phases. Up to the check of the fake ranges each error returns early, with the old
// instance still running and only node_map possibly grown. After that the routes, the instance and
// the counters are replaced in turn, with no more error returns.
asio::awaitable<std::expected<void, StartFailure>> reload_tunnel(std::string path, ActiveTunnel& tunnel,
                                                                 bool egress_changed,
                                                                 kuvo_common::runtime::Clock& clock) {
  auto tree = read_config(path);
  if (!tree) co_return std::unexpected(failure_of(std::move(tree.error())));
  const auto names = node_host_names(*tree);
  auto resolving = resolve_new_names(names, tunnel);
  if (auto resolved = co_await std::move(resolving); !resolved)
    co_return std::unexpected(std::move(resolved.error()));

  // Pinning reads the map that the lookups have just filled, so it must follow them, and the
  // config is parsed from the pinned tree.
  auto pinned = pin_node_addresses(std::move(*tree), tunnel.node_map);
  auto typed = kuvo_core::config::parse_config(pinned.tree);
  if (!typed) co_return std::unexpected(StartFailure{ReportKind::Config, std::move(typed.error().text)});
  // The device and its settings are carried over to the new instance, so a config with another
  // address or prefix is refused instead of being half applied.
  if (typed->tun_address != tunnel.settings.address || typed->tun_prefix != tunnel.settings.prefix)
    co_return std::unexpected(StartFailure{ReportKind::Config, std::string(kTunnelAddressChanged)});

  std::optional<kuvo_tun::Uplink> uplink;
  // The uplink is searched for again only when the tunnel has routes. Without them, or when the
  // search finds nothing, the uplink recorded earlier stays in use.
  if (tunnel.routes) uplink = kuvo_tun::find_uplink();
  if (!uplink) uplink = tunnel.uplink;

  // The system's resolvers as the bring-up read them: the system's own configuration
  // now names the tunnel.
  std::vector<kuvo_common::SocketAddr> resolvers;
  if (tunnel.instance && tunnel.instance->context) resolvers = tunnel.instance->context->network_resolvers;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto instance = assemble_instance(typed->config, uplink, std::move(resolvers), executor);
  if (!instance) co_return std::unexpected(failure_of(std::move(instance.error())));
  const auto& old_fakes = tunnel.instance ? tunnel.instance->dns.fake_ips : nullptr;
  const auto& new_fakes = (*instance)->dns.fake_ips;
  // Addresses already handed out belong to the old pool and are adopted by the new store below, so
  // the pools must be equal. The check is passed over when either side has no store.
  if (old_fakes && new_fakes && !(old_fakes->pool() == new_fakes->pool()))
    co_return std::unexpected(StartFailure{ReportKind::Config, std::string(kFakeRangeChanged)});

  // From here nothing fails.
  const bool remake = pinned.node_addresses != tunnel.node_addresses || egress_changed;
  // A tunnel brought up without routes never gets them.
  if (remake && tunnel.auto_route) {
    // The old routes are taken back before the new set is installed, so the two never stand side
    // by side.
    if (tunnel.routes) tunnel.routes->rollback_routes();
    tunnel.routes = kuvo_tun::install_split_routes(tunnel.interface_name, pinned.node_addresses);
  }
  // Moved only now: the comparison for `remake` needs both sets, and the route setup reads the new
  // one.
  tunnel.node_addresses = std::move(pinned.node_addresses);

  // Both runs use the same device, so the old one is told to stop and waited for before the new
  // one starts. The result of the wait is ignored, as there is no way back from here.
  tunnel.instance_task.abort();
  (void)co_await tunnel.instance_task.join_with_limit(clock, kInstanceStopLimit);
  // The old instance's flows are gone with its run; tell whatever still listens.
  if (tunnel.instance)
    tunnel.instance->network_changed->send_modify([](std::uint64_t& n) {
      ++n;
      return true;
    });
  // A new way out abandons the old hysteria2 clients' attempts on the old one.
  if (egress_changed && tunnel.instance) {
    // get_if gives null for outbounds of another kind, which are skipped, as are those without a
    // client.
    for (const auto& handler : tunnel.instance->outbounds) {
      const auto* hysteria2 = std::get_if<kuvo_transport::Hysteria2Outbound>(&handler);
      if (hysteria2 && hysteria2->client) hysteria2->client->network_changed();
    }
  }

  // Fake addresses handed out before the reload keep their names. The old store is
  // read and the new one written one after the other, never both locks at once.
  if (old_fakes && new_fakes && old_fakes != new_fakes) new_fakes->adopt(old_fakes->snapshot());

  // The new run starts only after the fake addresses have been adopted, so its first lookups
  // already find the old names.
  tunnel.uplink = uplink;
  tunnel.instance_task =
      spawn_instance(executor, *instance, tunnel.device, tunnel.settings, tunnel.tunnel_end);
  // spawn_instance is given *instance before this move empties it. The old instance had to stay in
  // place until here for the notices above.
  tunnel.instance = std::move(*instance);
  // The old server must have closed its listener before the new one binds: the
  // service normally keeps the same port across reloads.
  if (tunnel.stats_task) {
    tunnel.stats_task->abort();
    (void)co_await tunnel.stats_task->join_with_limit(clock, kStatsStopLimit);
  }
  // Must follow the replacement of tunnel.instance, or the counters would be read from the old
  // one.
  tunnel.stats_task = start_counters(executor, tunnel.instance, typed->config.experimental.stats_api, uplink);
  // Cached answers may come from the old instance; dropping them makes the system ask again.
  flush_system_dns_caches();
  kReloadLog.info("конфиг заменён на живом туннеле");
  co_return std::expected<void, StartFailure>{};
}

// Reloads only when the way out differs from the recorded one or has come back after a loss. For
// example, route A, then no route, then A again reloads although the routes are equal, because
// egress_lost is set.
asio::awaitable<std::expected<void, StartFailure>> on_egress_change(std::string path, ActiveTunnel& tunnel,
                                                                    kuvo_common::runtime::Clock& clock) {
  auto now = kuvo_tun::default_route_via_ip();
  if (!now) {
    // The flag is still false on the first call without a route, so the loss is logged once and
    // not on each later call. The recorded egress is left alone, which lets the message after the
    // return name the old route.
    if (!tunnel.egress_lost) kReloadLog.info("выхода наружу нет — туннель держим, ждём сеть");
    tunnel.egress_lost = true;
    co_return std::expected<void, StartFailure>{};
  }
  const bool changed = !tunnel.egress || tunnel.egress_lost || !(*tunnel.egress == *now);
  if (!changed) {
    kReloadLog.debug("выход наружу не изменился — туннель не трогаем");
    co_return std::expected<void, StartFailure>{};
  }
  kReloadLog.info("выход наружу: {} -> {}{}", kuvo_tun::describe_route(tunnel.egress),
                  kuvo_tun::describe_route(now), tunnel.egress_lost ? " (сеть вернулась)" : "");
  auto reload = reload_tunnel(std::move(path), tunnel, true, clock);
  auto reloaded = co_await std::move(reload);
  // On failure egress and egress_lost stay as they were, so the next call sees the change again
  // and repeats the reload.
  if (!reloaded) co_return reloaded;
  tunnel.egress = std::move(now);
  tunnel.egress_lost = false;
  co_return std::expected<void, StartFailure>{};
}

}  // namespace kuvoengine
