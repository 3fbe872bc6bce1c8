/*
 * Reads the current IPv4 default route and adds the tunnel's routes by running the ip program,
 * keeping a removal command for each route that went in. install_split_routes finds the gateway
 * through default_route_via_ip, runs each add through run_ip and returns the removals as a
 * RouteRecords. Whoever holds that object keeps the routes in place, since its destruction or
 * reassignment runs the removals. run_command is the variant that hands a failure to its caller
 * instead of only logging it.
 */
#include "kuvo-tun/system/route.h"

#include "kuvo-common/log.h"
#include "kuvo-common/unicode.h"
#include "kuvo-common/unicode_case.h"
#include "kuvo-tun/system/helper.h"

namespace kuvo_tun {

namespace {

constexpr kuvo_common::Logger kRouteLog{"kuvo_tun::route"};

// For log and error text only: arguments are not quoted, so one that holds a space reads as two.
std::string join(const ArgList& parts) {
  std::string text;
  for (const auto& p : parts) {
    if (!text.empty()) text += ' ';
    text += p;
  }
  return text;
}

bool is_route_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

const std::string& ip_program_path() {
  // The static keeps the first lookup for the life of the process, so an ip program installed
  // later is not noticed.
  static const std::string path = find_helper("ip").value_or("ip");
  return path;
}

bool run_ip(const ArgList& command) {
  if (command.empty()) return false;
  // run_helper takes the program and its arguments apart, while undo records keep them in one
  // list; the empty check above is what makes front() and begin() + 1 valid.
  const ArgList args(command.begin() + 1, command.end());
  const auto run = run_helper(command.front(), args, {.input = std::nullopt, .capture = true});
  if (!run) {
    kRouteLog.debug("маршрут: {} не запустился: {}", command.front(), run.error().text());
    return false;
  }
  if (!run->succeeded()) {
    const std::string err = kuvo_common::utf8_lossy(run->err);
    kRouteLog.debug("маршрут: «{}» не отработала: {}", join(command), kuvo_common::trim_unicode_space(err));
    return false;
  }
  return true;
}

std::expected<void, StageError> run_command(const ArgList& args) {
  const auto run = run_helper(ip_program_path(), args, {.input = std::nullopt, .capture = true});
  if (!run)
    return std::unexpected(StageError{"start", fmt::format("не запустился ip: {}", run.error().text())});
  if (!run->succeeded()) {
    const std::string err = kuvo_common::utf8_lossy(run->err);
    kRouteLog.debug("ip {}: {}", join(args), kuvo_common::trim_unicode_space(err));
    return std::unexpected(StageError{"start", fmt::format("ip {} — неудача", join(args))});
  }
  return {};
}

std::optional<UplinkRoute> parse_default_route(std::string_view ip_output) {
  while (!ip_output.empty()) {
    const std::size_t nl = ip_output.find('\n');
    std::string_view line = ip_output.substr(0, nl);
    // The last line may lack its newline: find then gives npos, substr takes the rest, and the
    // whole remainder is dropped so that the loop ends.
    ip_output.remove_prefix(nl == std::string_view::npos ? ip_output.size() : nl + 1);

    std::vector<std::string_view> words;
    while (!line.empty()) {
      while (!line.empty() && is_route_space(line.front())) line.remove_prefix(1);
      std::size_t n = 0;
      while (n < line.size() && !is_route_space(line[n])) ++n;
      if (n > 0) words.push_back(line.substr(0, n));
      line.remove_prefix(n);
    }
    if (words.empty() || words.front() != "default") continue;
    std::optional<std::string_view> via, dev;
    for (std::size_t i = 1; i + 1 < words.size(); ++i) {
      if (words[i] == "via") via = words[i + 1];
      if (words[i] == "dev") dev = words[i + 1];
    }
    if (via && dev) return UplinkRoute{std::string(*dev), std::string(*via)};
  }
  return std::nullopt;
}

std::optional<UplinkRoute> default_route_via_ip() {
  const auto run = run_helper(ip_program_path(), {"-4", "route", "show", "default"},
                              {.input = std::nullopt, .capture = true});
  if (!run) return std::nullopt;
  return parse_default_route(kuvo_common::utf8_lossy(run->out));
}

RouteRecords& RouteRecords::operator=(RouteRecords&& other) noexcept {
  if (this != &other) {
    // The routes this list already holds are removed before it takes over the other's; plain
    // assignment would lose their undo commands and leave them in the system.
    rollback_routes();
    records_ = std::move(other.records_);
    other.records_.clear();
  }
  return *this;
}

void RouteRecords::rollback_routes() {
  while (!records_.empty()) {
    const ArgList undo = std::move(records_.back());
    // The record leaves the list before its command runs, so each removal is tried once and a
    // failing one cannot keep the loop going.
    records_.pop_back();
    run_ip(undo);
  }
}

RouteRecords install_split_routes(const std::string& interface_name,
                                  const std::vector<kuvo_common::IpAddr>& node_addresses) {
  // Logged under the bring-up's target, as the line has always been.
  constexpr kuvo_common::Logger kTunnelLog{"kuvoengine::tunnel"};
  RouteRecords undo;
  const auto& ip = ip_program_path();
  // Puts the program path in front of both commands and keeps the removal only when the add
  // succeeded, so rollback does not delete a route this run failed to add.
  auto add = [&](ArgList args, ArgList removal) {
    args.insert(args.begin(), ip);
    if (!run_ip(args)) return;
    removal.insert(removal.begin(), ip);
    undo.append(std::move(removal));
  };
  const auto egress = default_route_via_ip();
  if (!egress) {
    kTunnelLog.warn("маршрут: шлюз по умолчанию не найден — трафик к ноде может уйти в туннель");
  } else {
    // Host routes go in before the halves below: a /32 is more specific than a /1, so node traffic
    // already has its way out when the tunnel starts to take the rest.
    for (const auto& node : node_addresses) {
      if (!node.is_v4()) continue;
      const std::string host = node.to_string() + "/32";
      // "replace" takes over the route an engine that was killed left behind, so that
      // this run removes it when it stops.
      add({"route", "replace", host, "via", egress->gateway, "dev", egress->interface},
          {"route", "del", host});
    }
  }
  // Together the two halves cover all of IPv4, and a /1 wins over the /0 default route. The
  // default itself is left untouched and applies again once the halves are removed.
  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"})
    add({"route", "add", half, "dev", interface_name}, {"route", "del", half, "dev", interface_name});
  // IPv6 is refused rather than carried: the same two-halves split, with routes of type
  // unreachable, makes connections fail at once instead of leaving through the uplink.
  for (const char* half : {"::/1", "8000::/1"})
    add({"-6", "route", "add", "unreachable", half}, {"-6", "route", "del", "unreachable", half});
  return undo;
}

}  // namespace kuvo_tun
