#pragma once
// Watching the machine's physical way out: the IPv4 default route, read from the
// kernel's routing table file and watched through netlink notifications (or by
// polling when no netlink socket can be had). The watcher only signals a change; the
// control loop decides what to move.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kuvo-common/runtime/channel.h"
#include "kuvo-common/runtime/clock.h"
#include "kuvo-common/runtime/task.h"
#include "kuvo-tun/system/uplink_route.h"

namespace kuvo_tun {

// One pending change at most: further changes while one waits are merged into it.
struct UplinkChange {};
inline constexpr std::size_t kUplinkChangeCapacity = 1;
inline constexpr std::chrono::seconds kUplinkPollInterval{3};

// The default route in the routing table text: the counting line with the strictly
// lowest metric, the earlier one on a tie.
std::optional<UplinkRoute> parse_proc_route(std::string_view text);

// Reads the routing table file; an unreadable file reads as no default route.
std::optional<UplinkRoute> default_route_from_proc(const std::string& path = "/proc/net/route");

// The route as the log lines show it: None, or Some(("wlan0", "192.168.1.1")).
std::string describe_route(const std::optional<UplinkRoute>& route);

struct UplinkWatchOptions {
  // Where the routing table is read; tests running inside a namespace on worker
  // threads point this at /proc/thread-self/net/route.
  std::string route_file = "/proc/net/route";
  // The clock of the polling timer; the system's when empty.
  std::shared_ptr<kuvo_common::runtime::Clock> clock;
  // Skips netlink, as when the socket cannot be opened.
  bool force_polling = false;
};

// Reads and logs the current route, then starts the netlink watcher (or the polling
// one) on `executor`. The watcher lives as long as the returned task.
kuvo_common::runtime::Task<void> start_uplink_watcher(const asio::any_io_executor& executor,
                                                      kuvo_common::runtime::Sender<UplinkChange> changes,
                                                      UplinkWatchOptions options = {});

}  // namespace kuvo_tun
