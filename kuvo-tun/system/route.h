#pragma once
// The `ip` program, the tunnel's split routes and the undo list of the routes the
// engine added. These calls run a child process and wait for it: the bring-up and the
// control loop call them on the main thread; a runtime worker must go through
// spawn_blocking.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kuvo-common/ip_addr.h"
#include "kuvo-tun/system/uplink_route.h"

namespace kuvo_tun {

// One command: owned texts, never a shell string.
using ArgList = std::vector<std::string>;

// Where `ip` lives, found once per process (fixed system directories, then absolute
// PATH entries); the bare name "ip" when it is nowhere.
const std::string& ip_program_path();

// Runs `command` (program path first) with its output captured. True when it ran and
// exited with status 0; failures are only logged, at debug level.
bool run_ip(const ArgList& command);

// A failure the bring-up reports: the stage word and the text.
struct StageError {
  std::string stage;
  std::string message;

  friend bool operator==(const StageError&, const StageError&) = default;
};

// Runs `ip` with `args` (without the program), its output captured and, on a failure,
// logged at debug. Stage "start" errors: "не запустился ip: …", "ip … — неудача".
std::expected<void, StageError> run_command(const ArgList& args);

// The first line of `ip -4 route show default` output that names both a gateway
// ("via") and a device ("dev").
std::optional<UplinkRoute> parse_default_route(std::string_view ip_output);

// The IPv4 default route as `ip` reports it, or nothing.
std::optional<UplinkRoute> default_route_via_ip();

// Undo commands of the routes the engine added, program path first. Appended only
// after an add succeeded; removed last first by rollback_routes and by the destructor,
// so routes never outlive the list.
class RouteRecords {
 public:
  RouteRecords() = default;
  ~RouteRecords() { rollback_routes(); }
  RouteRecords(RouteRecords&& other) noexcept : records_(std::move(other.records_)) {
    other.records_.clear();
  }
  RouteRecords& operator=(RouteRecords&& other) noexcept;
  RouteRecords(const RouteRecords&) = delete;
  RouteRecords& operator=(const RouteRecords&) = delete;

  void append(ArgList undo) { records_.push_back(std::move(undo)); }
  void rollback_routes();

  bool empty() const { return records_.empty(); }
  const std::vector<ArgList>& records() const { return records_; }

 private:
  std::vector<ArgList> records_;
};

// Host routes for the IPv4 node addresses through the current default gateway, then
// the two IPv4 halves into `interface_name` and the two IPv6 unreachable halves. One
// pass; a route that could not be added is missing from the undo list.
RouteRecords install_split_routes(const std::string& interface_name,
                                  const std::vector<kuvo_common::IpAddr>& node_addresses);

}  // namespace kuvo_tun
