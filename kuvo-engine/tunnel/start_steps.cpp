// The steps of the bring-up that a reload takes too: reading the document, settling
// the node names, starting the instance's run and its counters, flushing DNS caches.
#include <asio/this_coro.hpp>
#include <utility>

#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-core/config/config.h"
#include "kuvo-engine/intake/node_file.h"
#include "kuvo-engine/intake/node_names.h"
#include "kuvo-engine/intake/read_config.h"
#include "kuvo-engine/stats/probe_handshake.h"
#include "kuvo-engine/stats/stats_server.h"
#include "kuvo-engine/tunnel/stage_timer.h"
#include "kuvo-engine/tunnel/start_tunnel.h"
#include "kuvo-transport/naive/keeper.h"
#include "kuvo-tun/system/dnscache.h"
#include "kuvo-tun/system/tun_bring_up.h"

namespace kuvoengine {

StartFailure failure_of(IntakeError error) {
  const ReportKind kind = error.kind == IntakeErrorKind::Config ? ReportKind::Config : ReportKind::Create;
  return {kind, std::move(error.text)};
}

asio::awaitable<std::expected<DocumentStage, StartFailure>> read_document_stage(std::string path,
                                                                                StageTimer& timer,
                                                                                AddressLookup lookup) {
  auto tree = read_config(path);
  if (!tree) co_return std::unexpected(failure_of(std::move(tree.error())));

  DocumentStage stage;
  // The names come from the raw tree, before it is typed, so that the lookup already runs during
  // parse_config and, in start_tunnel, while the interface is made. If typing then fails, the
  // lookup has been started all the same.
  stage.node_names = node_host_names(*tree);
  // Started even for an empty list, so that the later wait looks the same.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  stage.resolution = start_node_resolution(executor, stage.node_names, std::move(lookup));

  // This typed form only supplies the link settings, the interface and the cache path. The stage
  // keeps the raw tree, because start_tunnel pins the node addresses into it and types it again.
  auto typed = kuvo_core::config::parse_config(*tree);
  if (!typed) co_return std::unexpected(StartFailure{ReportKind::Config, std::move(typed.error().text)});
  stage.settings = {typed->tun_mtu, typed->tun_address, typed->tun_prefix};
  stage.interface_name = std::string(kuvo_tun::kDefaultInterfaceName);
  // The first tun inbound decides and later ones are ignored. Without any, the default name stays
  // and auto_route stays false, so the bring-up installs no routes.
  for (const auto& inbound : typed->config.inbounds) {
    if (inbound.type != "tun") continue;
    if (inbound.interface_name) stage.interface_name = *inbound.interface_name;
    stage.auto_route = inbound.auto_route;
    break;
  }
  const auto& cache_file = typed->config.experimental.cache_file;
  // A cache file that is enabled but has no path leaves node_file empty, just like a disabled one.
  if (cache_file.enabled && cache_file.path) stage.node_file = node_file_path(*cache_file.path);
  stage.tree = std::move(*tree);
  timer.mark("разбор конфига");
  co_return stage;
}

asio::awaitable<std::expected<NodeAddressMap, StartFailure>> settle_node_stage(
    DocumentStage& stage, StageTimer& timer, kuvo_common::runtime::Clock& clock) {
  // The stage and the clock are held by reference, so the caller has to keep both alive until this
  // coroutine ends; start_tunnel has the stage in its own frame.
  auto settling = settle_node_addresses(stage.resolution, stage.node_names, stage.node_file, clock);
  auto settled = co_await std::move(settling);
  if (!settled) co_return std::unexpected(failure_of(std::move(settled.error())));
  // Reached only on success: a stage that failed leaves no timing line.
  timer.mark("имена нод");
  co_return std::move(*settled);
}

kuvo_common::runtime::Task<void> spawn_instance(const asio::any_io_executor& executor,
                                                std::shared_ptr<const kuvo_core::Instance> instance,
                                                std::shared_ptr<kuvo_tun::TunDevice> device,
                                                const TunnelSettings& settings, TunnelEndSender tunnel_end) {
  // Saving is set up only when the instance has both fake_ips and fake_ips_changed; with either
  // one absent the run gets no fake store at all.
  std::optional<kuvo_core::FakeStoreSaving> fake_store;
  if (instance->dns.fake_ips && instance->dns.fake_ips_changed)
    fake_store = kuvo_core::FakeStoreSaving{instance->dns.fake_ips, instance->dns.fake_ips_changed};
  // Each naive client's keeper warms its connections and lives as long as this run: a
  // reload cancels the run, and with it the old clients' keepers.
  std::vector<asio::awaitable<void>> outbound_tasks;
  for (const auto& handler : instance->outbounds) {
    // Other kinds of outbound, and a naive one whose client is null, get no keeper task.
    if (const auto* naive = std::get_if<kuvo_transport::NaiveOutbound>(&handler); naive && naive->client)
      outbound_tasks.push_back(kuvo_transport::naive::naive_keeper(naive->client));
  }
  // The instance is moved away here, so whatever is read through it, the fake store and the
  // outbounds' clients, has to be collected above.
  kuvo_core::RunInputs inputs{.tunnel = {settings.mtu, settings.address, settings.prefix},
                              .device = std::move(device),
                              .instance = std::move(instance),
                              .outbound_tasks = std::move(outbound_tasks),
                              .fake_store = std::move(fake_store),
                              .run_ended = std::move(tunnel_end),
                              .clock = nullptr};
  // The returned task is the caller's handle on the run; start_tunnel stores it in
  // ActiveTunnel::instance_task.
  return kuvo_common::runtime::spawn(executor, kuvo_core::run_instance(std::move(inputs)));
}

std::optional<kuvo_common::runtime::Task<void>> start_counters(
    const asio::any_io_executor& executor, const std::shared_ptr<const kuvo_core::Instance>& instance,
    const kuvo_core::config::StatsApi& stats_api, const std::optional<kuvo_tun::Uplink>& uplink) {
  stats::StatsSettings settings;
  settings.listen = stats_api.external_controller;
  settings.secret = stats_api.secret;
  // The settings take a share of the instance, so it stays alive for as long as they are held.
  settings.instance = instance;
  settings.uplink = uplink;
  settings.handshakes = stats::tls_probe_handshakes();
  // Nothing is checked here: whether there is an endpoint, and so a task in the result, is decided
  // by start_stats.
  return stats::start_stats(executor, std::move(settings));
}

// Answers cached before a change of the system's DNS would otherwise still be served after it.
// That is why start_tunnel calls this once the instance's run is spawned, and HandOverGuard after
// it has reverted the hand-over.
void flush_system_dns_caches() {
  kuvo_tun::flush_dns_cache("resolvectl", {"flush-caches"});
  // With -x the whole process name has to match. On HUP dnsmasq clears its cache and keeps
  // running.
  kuvo_tun::flush_dns_cache("pkill", {"-HUP", "-x", "dnsmasq"});
}

}  // namespace kuvoengine
