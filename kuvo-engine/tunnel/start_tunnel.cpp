#include "kuvo-engine/tunnel/start_tunnel.h"

#include <unistd.h>

#include <algorithm>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "kuvo-common/io_error.h"
#include "kuvo-common/log.h"
#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-core/config/config.h"
#include "kuvo-engine/resolve/assemble.h"
#include "kuvo-engine/resolve/node_file.h"
#include "kuvo-engine/resolve/node_names.h"
#include "kuvo-engine/resolve/read_config.h"
#include "kuvo-engine/resolve/system_resolvers.h"
#include "kuvo-engine/stats/stats_server.h"
#include "kuvo-engine/tunnel/stage_timer.h"
#include "kuvo-tun/dnscache.h"
#include "kuvo-tun/outside_probe.h"
#include "kuvo-tun/resolver.h"
#include "kuvo-tun/tun_open.h"

namespace kuvoengine {
namespace {

constexpr kuvo_common::Logger kLog{"kuvoengine::tunnel"};
// Large TCP segments in and out through the device (checksum and segmentation done by
// the kernel); a kernel that refuses gets the plain device.
constexpr bool kTunOffload = true;
// Packets the kernel holds for the engine while it is busy. The kernel's 500 overflow
// under a few hundred busy connections; the drops, and the whole-window resends they
// cause, make the applications' TCP senders throttle single connections to a trickle
// for tens of seconds. The senders' windows bound what the queue really holds.
constexpr unsigned kTunQueueLength = 10000;

StartFailure failure_of(IntakeError error) {
  const ReportKind kind = error.kind == IntakeErrorKind::Config ? ReportKind::Config : ReportKind::Create;
  return {kind, std::move(error.text)};
}

}  // namespace

asio::awaitable<std::expected<DocumentStage, StartFailure>> read_document_stage(std::string path,
                                                                                StageTimer& timer,
                                                                                AddressLookup lookup) {
  auto tree = read_config(path);
  if (!tree) co_return std::unexpected(failure_of(std::move(tree.error())));

  DocumentStage stage;
  stage.node_names = node_host_names(*tree);
  // Started even for an empty list, so that the later wait looks the same.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  stage.resolution = start_node_resolution(executor, stage.node_names, std::move(lookup));

  auto typed = kuvo_core::config::parse_config(*tree);
  if (!typed) co_return std::unexpected(StartFailure{ReportKind::Config, std::move(typed.error().text)});
  stage.settings = {typed->tun_mtu, typed->tun_address, typed->tun_prefix};
  stage.interface_name = std::string(kDefaultInterfaceName);
  for (const auto& inbound : typed->config.inbounds) {
    if (inbound.type != "tun") continue;
    if (inbound.interface_name) stage.interface_name = *inbound.interface_name;
    stage.auto_route = inbound.auto_route;
    break;
  }
  const auto& cache_file = typed->config.experimental.cache_file;
  if (cache_file.enabled && cache_file.path) stage.node_file = node_file_path(*cache_file.path);
  stage.tree = std::move(*tree);
  timer.mark("разбор конфига");
  co_return stage;
}

asio::awaitable<std::expected<NodeAddressMap, StartFailure>> settle_node_stage(
    DocumentStage& stage, StageTimer& timer, kuvo_common::runtime::Clock& clock) {
  auto settling = settle_node_addresses(stage.resolution, stage.node_names, stage.node_file, clock);
  auto settled = co_await std::move(settling);
  if (!settled) co_return std::unexpected(failure_of(std::move(settled.error())));
  timer.mark("имена нод");
  co_return std::move(*settled);
}

std::optional<kuvo_common::IpAddr> tunnel_dns_address(const TunnelSettings& settings) {
  const kuvo_common::IpAddr& address = settings.address;
  const unsigned width = address.is_v4() ? 32 : 128;
  if (settings.prefix >= width) return std::nullopt;
  auto bytes = address.v6_bytes();
  const std::size_t first = address.is_v4() ? 12 : 0;
  // Plus one with carry; the all-ones address has no successor.
  std::size_t i = bytes.size();
  while (i > first) {
    --i;
    if (++bytes[i] != 0) break;
    if (i == first) return std::nullopt;
  }
  kuvo_common::IpAddr dns =
      address.is_v4()
          ? kuvo_common::IpAddr::v4(std::uint32_t{bytes[12]} << 24 | std::uint32_t{bytes[13]} << 16 |
                                    std::uint32_t{bytes[14]} << 8 | bytes[15])
          : kuvo_common::IpAddr::v6(bytes);
  // The first `prefix` bits must stay as they were.
  const auto before = address.v6_bytes();
  const unsigned skip = address.is_v4() ? 96 : 0;
  for (unsigned bit = 0; bit < settings.prefix; ++bit) {
    const unsigned at = skip + bit;
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (at % 8));
    if ((before[at / 8] & mask) != (bytes[at / 8] & mask)) return std::nullopt;
  }
  return dns;
}

std::expected<std::shared_ptr<kuvo_tun::TunDevice>, StartFailure> create_tun_interface(
    const asio::any_io_executor& executor, const std::string& name, const TunnelSettings& settings) {
  auto opened = kuvo_tun::open_tun(name, kTunOffload);
  if (!opened) {
    if (opened.error().step == kuvo_tun::TunOpenError::Step::OpenDevice)
      return std::unexpected(StartFailure{
          ReportKind::Start, fmt::format("/dev/net/tun не открылся: {}. Нужны права root или CAP_NET_ADMIN",
                                         opened.error().text())});
    return std::unexpected(StartFailure{
        ReportKind::Start, fmt::format("интерфейс {} не создан: {}", name, opened.error().text())});
  }
  const int fd = opened->fd;
  // From here a failure closes the descriptor, and the interface goes with it.
  auto fail = [fd](std::string text) {
    ::close(fd);
    return std::unexpected(StartFailure{ReportKind::Start, std::move(text)});
  };
  // An address already present is no reason to stop.
  (void)kuvo_tun::run_command(
      {"addr", "add", fmt::format("{}/{}", settings.address.to_string(), settings.prefix), "dev", name});
  if (auto mtu = kuvo_tun::run_command({"link", "set", name, "mtu", std::to_string(settings.mtu)}); !mtu)
    return fail(std::move(mtu.error().message));
  if (auto up = kuvo_tun::run_command({"link", "set", name, "up"}); !up)
    return fail(std::move(up.error().message));
  // The default queue only costs throughput under load; no reason to stop.
  (void)kuvo_tun::run_command({"link", "set", name, "txqueuelen", std::to_string(kTunQueueLength)});
  auto device = kuvo_tun::open_tun_device(executor, fd, opened->offload);
  if (!device) return fail(fmt::format("устройство: {}", device.error().text()));
  return std::move(*device);
}

kuvo_tun::RouteRecords install_split_routes(const std::string& interface_name,
                                            const std::vector<kuvo_common::IpAddr>& node_addresses) {
  kuvo_tun::RouteRecords undo;
  const auto& ip = kuvo_tun::ip_program_path();
  auto add = [&](kuvo_tun::ArgList args, kuvo_tun::ArgList removal) {
    args.insert(args.begin(), ip);
    if (!kuvo_tun::run_ip(args)) return;
    removal.insert(removal.begin(), ip);
    undo.append(std::move(removal));
  };
  const auto egress = kuvo_tun::default_route_via_ip();
  if (!egress) {
    kLog.warn("маршрут: шлюз по умолчанию не найден — трафик к ноде может уйти в туннель");
  } else {
    for (const auto& node : node_addresses) {
      if (!node.is_v4()) continue;
      const std::string host = node.to_string() + "/32";
      add({"route", "add", host, "via", egress->gateway, "dev", egress->interface}, {"route", "del", host});
    }
  }
  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"})
    add({"route", "add", half, "dev", interface_name}, {"route", "del", half, "dev", interface_name});
  for (const char* half : {"::/1", "8000::/1"})
    add({"-6", "route", "add", "unreachable", half}, {"-6", "route", "del", "unreachable", half});
  return undo;
}

kuvo_common::runtime::Task<void> spawn_instance(const asio::any_io_executor& executor,
                                                std::shared_ptr<const kuvo_core::Instance> instance,
                                                std::shared_ptr<kuvo_tun::TunDevice> device,
                                                const TunnelSettings& settings, TunnelEndSender tunnel_end) {
  std::optional<kuvo_core::FakeStoreSaving> fake_store;
  if (instance->fake_ips && instance->fake_ips_changed)
    fake_store = kuvo_core::FakeStoreSaving{instance->fake_ips, instance->fake_ips_changed};
  kuvo_core::RunInputs inputs{.tunnel = {settings.mtu, settings.address, settings.prefix},
                              .device = std::move(device),
                              .instance = std::move(instance),
                              .outbound_tasks = {},
                              .fake_store = std::move(fake_store),
                              .run_ended = std::move(tunnel_end),
                              .clock = nullptr};
  return kuvo_common::runtime::spawn(executor, kuvo_core::run_instance(std::move(inputs)));
}

std::optional<kuvo_common::runtime::Task<void>> start_counters(
    const asio::any_io_executor& executor, const std::shared_ptr<const kuvo_core::Instance>& instance,
    const kuvo_core::config::StatsApi& stats_api, const std::optional<kuvo_tun::Uplink>& uplink) {
  stats::StatsSettings settings;
  settings.listen = stats_api.external_controller;
  settings.secret = stats_api.secret;
  settings.instance = instance;
  settings.uplink = uplink;
  return stats::start_stats(executor, std::move(settings));
}

namespace {

// One connection per node (or the edge in front of it), for the outside probe.
std::vector<kuvo_common::SocketAddr> probe_targets(const nlohmann::json& tree) {
  std::vector<kuvo_common::SocketAddr> targets;
  const auto outbounds = tree.find("outbounds");
  if (outbounds == tree.end() || !outbounds->is_array()) return targets;
  for (const auto& outbound : *outbounds) {
    if (!outbound.is_object() || outbound.value("type", nlohmann::json()) != "naive") continue;
    std::optional<kuvo_common::IpAddr> address;
    std::uint16_t port = 443;
    const auto cdn = outbound.find("cdn");
    if (cdn != outbound.end() && cdn->is_object()) {
      const auto text = cdn->find("address");
      if (text != cdn->end() && text->is_string())
        address = kuvo_common::IpAddr::parse(text->get<std::string>());
    } else {
      const auto server = outbound.find("server");
      if (server != outbound.end() && server->is_string())
        address = kuvo_common::IpAddr::parse(server->get<std::string>());
      const auto server_port = outbound.find("server_port");
      if (server_port != outbound.end() && server_port->is_number_unsigned() &&
          server_port->get<unsigned>() <= 65535)
        port = static_cast<std::uint16_t>(server_port->get<unsigned>());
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

void flush_caches();

// Until the bring-up has succeeded, the DNS hand-over is undone with the routes.
struct HandOverGuard {
  std::optional<std::string> interface;
  ~HandOverGuard() {
    if (!interface) return;
    kuvo_tun::revert_system_dns(*interface);
    flush_caches();
  }
};

void flush_caches() {
  kuvo_tun::flush_dns_cache("resolvectl", {"flush-caches"});
  kuvo_tun::flush_dns_cache("pkill", {"-HUP", "-x", "dnsmasq"});
}

}  // namespace

void flush_system_dns_caches() { flush_caches(); }

asio::awaitable<std::expected<ActiveTunnel, StartFailure>> start_tunnel(std::string path,
                                                                        TunnelEndSender tunnel_end,
                                                                        kuvo_common::runtime::Clock& clock) {
  StageTimer timer(clock);
  auto reading = read_document_stage(std::move(path), timer);
  auto document = co_await std::move(reading);
  if (!document) co_return std::unexpected(std::move(document.error()));
  const asio::any_io_executor executor = co_await asio::this_coro::executor;

  auto device = create_tun_interface(executor, document->interface_name, document->settings);
  if (!device) co_return std::unexpected(std::move(device.error()));
  timer.mark("интерфейс");

  auto settling = settle_node_stage(*document, timer, clock);
  auto settled = co_await std::move(settling);
  if (!settled) co_return std::unexpected(std::move(settled.error()));

  auto pinned = pin_node_addresses(std::move(document->tree), *settled);
  auto typed = kuvo_core::config::parse_config(pinned.tree);
  if (!typed) co_return std::unexpected(StartFailure{ReportKind::Config, std::move(typed.error().text)});
  const TunnelSettings settings{typed->tun_mtu, typed->tun_address, typed->tun_prefix};
  const std::string& name = document->interface_name;
  kLog.info("ноды мимо туннеля: {}", joined(pinned.node_addresses));
  kLog.info("интерфейс {} поднят: {}/{}, MTU {}", name, settings.address.to_string(), settings.prefix,
            settings.mtu);

  std::optional<kuvo_tun::Uplink> uplink;
  if (document->auto_route) {
    uplink = kuvo_tun::find_uplink();
    if (uplink) {
      kLog.info("свои сокеты идут через {} (номер {})", uplink->name, uplink->index);
    } else {
      kLog.warn("физический интерфейс не найден — свои сокеты пойдут по общей таблице");
    }
  }
  if (auto targets = probe_targets(pinned.tree); !targets.empty())
    kuvo_common::runtime::spawn(executor, kuvo_tun::probe_outside(std::move(targets), uplink)).detach();

  // Read before the hand-over: afterwards the system would name the tunnel itself.
  auto resolvers = read_system_resolvers();
  std::optional<kuvo_tun::RouteRecords> routes;
  HandOverGuard hand_over;
  if (document->auto_route) {
    routes = install_split_routes(name, pinned.node_addresses);
    kLog.info("маршрут по умолчанию забран в туннель");
    if (auto dns = tunnel_dns_address(settings)) {
      hand_over.interface = name;
      kuvo_tun::revert_system_dns(name);
      kuvo_tun::hand_over_system_dns(name, *dns);
    }
  }
  timer.mark("маршруты");

  auto instance = assemble_instance(typed->config, uplink, std::move(resolvers));
  if (!instance) co_return std::unexpected(failure_of(std::move(instance.error())));
  timer.mark("ядро");

  ActiveTunnel tunnel(tunnel_end);
  tunnel.stats_task = start_counters(executor, *instance, typed->config.experimental.stats_api, uplink);
  tunnel.instance_task = spawn_instance(executor, *instance, *device, settings, tunnel_end);
  flush_system_dns_caches();
  kLog.info("туннель поднят за {}", format_duration(timer.since_start()));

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
