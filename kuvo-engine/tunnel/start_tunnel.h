#pragma once
// Bringing the tunnel up: the document, the interface, the node names, the routes and
// the DNS hand-over, the instance and its task. What it made lives in ActiveTunnel,
// which the control loop owns and its stop sequence takes apart.
#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kuvo-common/ip_addr.h"
#include "kuvo-common/runtime/channel.h"
#include "kuvo-common/runtime/clock.h"
#include "kuvo-common/runtime/task.h"
#include "kuvo-core/config/config.h"
#include "kuvo-core/flows/instance.h"
#include "kuvo-core/flows/instance_run.h"
#include "kuvo-engine/intake/intake_error.h"
#include "kuvo-engine/intake/node_settle.h"
#include "kuvo-engine/status.h"
#include "kuvo-tun/device.h"
#include "kuvo-tun/system/bypass.h"
#include "kuvo-tun/system/route.h"
#include "kuvo-tun/system/uplink_route.h"

namespace kuvoengine {

// How long a stop or a reload waits for the instance's run to end after aborting it.
inline constexpr auto kInstanceStopLimit = std::chrono::seconds(2);

// A failed bring-up: the kind and text of its failure status line.
struct StartFailure {
  ReportKind kind;
  std::string text;

  friend bool operator==(const StartFailure&, const StartFailure&) = default;
};

struct TunnelSettings {
  std::uint32_t mtu = 0;
  kuvo_common::IpAddr address;
  std::uint8_t prefix = 0;
};

// The start failure of an intake error: kind "config" for the document, else "create".
StartFailure failure_of(IntakeError error);

using TunnelEndSender = kuvo_common::runtime::Sender<kuvo_core::RunEnded>;

// Everything a running tunnel owns. Dropping it removes the routes it added (last
// first) and, with the last device handle, the interface; the DNS hand-over and the
// link state are undone by the stop sequence.
struct ActiveTunnel {
  explicit ActiveTunnel(TunnelEndSender end) : tunnel_end(std::move(end)) {}

  std::string interface_name;
  std::vector<kuvo_common::IpAddr> node_addresses;  // sorted, without duplicates
  std::optional<kuvo_tun::RouteRecords> routes;     // none: the tunnel does not route
  std::optional<kuvo_tun::Uplink> uplink;
  std::optional<kuvo_tun::UplinkRoute> egress;
  std::optional<std::string> link_down;
  TunnelSettings settings;
  std::shared_ptr<kuvo_tun::TunDevice> device;
  NodeAddressMap node_map;
  std::shared_ptr<const kuvo_core::Instance> instance;
  kuvo_common::runtime::Task<void> instance_task;
  TunnelEndSender tunnel_end;
  std::optional<kuvo_common::runtime::Task<void>> stats_task;
  bool egress_lost = false;
  bool auto_route = false;
};

// What reading the document leaves for the later steps of the bring-up.
struct DocumentStage {
  nlohmann::json tree;  // as read: node names not pinned yet
  std::vector<std::string> node_names;
  NodeResolutionTask resolution;  // already running on the blocking pool
  TunnelSettings settings;
  std::string interface_name;
  bool auto_route = false;
  std::optional<std::filesystem::path> node_file;  // only with an enabled cache file
};

class StageTimer;

// Reads the document, starts resolving its node names (also when there are none) and
// types a copy of it; marks the stage "разбор конфига".
asio::awaitable<std::expected<DocumentStage, StartFailure>> read_document_stage(
    std::string path, StageTimer& timer, AddressLookup lookup = system_lookup);

// Settles the node names that read_document_stage started resolving: fresh answers,
// else the remembered ones, waiting at most kNodeResolveWait from this call; marks the
// stage "имена нод". A failure is of kind "create". The bring-up calls it once the
// interface exists, so that the lookup runs while the interface is made.
asio::awaitable<std::expected<NodeAddressMap, StartFailure>> settle_node_stage(
    DocumentStage& stage, StageTimer& timer, kuvo_common::runtime::Clock& clock);

// Starts the instance's run task on the device; it tells `tunnel_end` when the run
// ends by itself.
kuvo_common::runtime::Task<void> spawn_instance(const asio::any_io_executor& executor,
                                                std::shared_ptr<const kuvo_core::Instance> instance,
                                                std::shared_ptr<kuvo_tun::TunDevice> device,
                                                const TunnelSettings& settings, TunnelEndSender tunnel_end);

// The counters endpoint of `instance`, when the document asks for one.
std::optional<kuvo_common::runtime::Task<void>> start_counters(
    const asio::any_io_executor& executor, const std::shared_ptr<const kuvo_core::Instance>& instance,
    const kuvo_core::config::StatsApi& stats_api, const std::optional<kuvo_tun::Uplink>& uplink);

// resolvectl flush-caches, then a HUP to dnsmasq; outcomes are only logged. Blocks.
void flush_system_dns_caches();

// The whole bring-up, on the main thread (it runs `ip` and other helpers and waits for
// them). A failure leaves nothing behind but a running name lookup.
asio::awaitable<std::expected<ActiveTunnel, StartFailure>> start_tunnel(std::string path,
                                                                        TunnelEndSender tunnel_end,
                                                                        kuvo_common::runtime::Clock& clock);

}  // namespace kuvoengine
