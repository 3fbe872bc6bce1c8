/*
 * Signals when the IPv4 default route changes, by comparing each fresh reading of the routing
 * table file with the last one. start_uplink_watcher reads the starting route, which is logged but
 * not signalled, and hands it to a netlink or a polling watcher. The netlink one turns into the
 * polling one when its socket fails and takes the last route along. An UplinkChange carries no
 * route, so the receiver has to look for itself.
 */
#include "kuvo-tun/system/netwatch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

#include "kuvo-common/decimal.h"
#include "kuvo-common/io_error.h"
#include "kuvo-common/log.h"
#include "kuvo-common/unicode.h"

namespace kuvo_tun {

namespace rt = kuvo_common::runtime;

namespace {

constexpr kuvo_common::Logger kNetwatchLog{"kuvo_tun::netwatch"};
constexpr std::size_t kNetlinkBuffer = 8192;
// Link changes and IPv4 route changes.
constexpr std::uint32_t kNetlinkGroups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE;
static_assert(kNetlinkGroups == 0x41);

std::optional<std::uint32_t> parse_hex32(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // The end check also refuses a "0x" prefix, because parsing stops at the x.
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The kernel stores the gateway in network order read as a host (little-endian)
// number: its lowest byte is the first octet.
std::string gateway_text(std::uint32_t value) {
  // The table's 0101A8C0 has the lowest byte C0, so it reads 192, 168, 1, 1.
  return fmt::format("{}.{}.{}.{}", value & 0xff, (value >> 8) & 0xff, (value >> 16) & 0xff, value >> 24);
}

// Offers one change without waiting. False when the receiver is gone.
bool offer_change(rt::Sender<UplinkChange>& changes) {
  const auto sent = changes.try_send(UplinkChange{});
  // A full channel counts as delivered: the change already waiting there will make the receiver
  // look.
  return sent || sent.error().kind != rt::ChannelError::Closed;
}

std::shared_ptr<rt::Clock> clock_or_system(std::shared_ptr<rt::Clock> clock) {
  return clock ? std::move(clock) : std::make_shared<rt::SystemClock>();
}

asio::awaitable<void> watch_uplink_polling(std::optional<UplinkRoute> last, rt::Sender<UplinkChange> changes,
                                           UplinkWatchOptions options) {
  const auto clock = clock_or_system(std::move(options.clock));
  auto deadline = clock->now();  // the first tick is at once
  for (;;) {
    co_await clock->sleep_until(deadline);
    // Ticks missed while the task was late are skipped, not made up.
    const auto now = clock->now();
    // At least one step is taken, and the ticks stay on their grid: with a deadline at 0 s and the
    // time at 7 s it goes 3, 6, 9.
    do deadline += kUplinkPollInterval;
    while (deadline <= now);

    auto route = default_route_from_proc(options.route_file);
    // Two empty routes are equal, so a lasting lack of a route stays quiet, while losing or
    // regaining one is a change.
    if (route == last) continue;
    kNetwatchLog.info("выход наружу изменился: {} -> {}", describe_route(last), describe_route(route));
    last = std::move(route);
    offer_change(changes);  // polling goes on even when nobody listens
  }
}

asio::awaitable<void> watch_uplink_netlink(asio::posix::stream_descriptor socket,
                                           std::optional<UplinkRoute> last, rt::Sender<UplinkChange> changes,
                                           UplinkWatchOptions options) {
  std::vector<std::uint8_t> buffer(kNetlinkBuffer);
  for (;;) {
    asio::error_code ec;
    co_await socket.async_wait(asio::posix::descriptor_base::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    // The wait only reports readiness. Should nothing be there after all, MSG_DONTWAIT returns at
    // once instead of blocking the worker.
    const ssize_t n = ::recv(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    // The content is not looked at: any message (or lost messages) means "re-read".
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    // ENOBUFS means the kernel dropped messages, so a route change may be among them and the file
    // is read again.
    if (n < 0 && errno != ENOBUFS) break;

    auto route = default_route_from_proc(options.route_file);
    // Many messages concern other links or routes and leave the default route as it was.
    if (route == last) continue;
    last = std::move(route);
    if (!offer_change(changes)) co_return;
  }
  // The socket failed: go on by polling, with the same last route.
  socket.close();
  // The first poll comes at once, so a change that slipped by while the socket was failing is
  // still found.
  co_await watch_uplink_polling(std::move(last), std::move(changes), std::move(options));
}

std::expected<asio::posix::stream_descriptor, kuvo_common::IoError> open_netlink(
    const asio::any_io_executor& executor) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::unexpected(kuvo_common::IoError::from_errno(errno));
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_pid = 0;  // assigned by the kernel
  // Binding with these groups is what subscribes the socket to the notifications.
  address.nl_groups = kNetlinkGroups;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return std::unexpected(kuvo_common::IoError::from_errno(error));
  }
  asio::posix::stream_descriptor descriptor(executor);
  asio::error_code ec;
  descriptor.assign(fd, ec);
  // A failed assign does not take the descriptor over, so it is closed here; after success the
  // stream_descriptor owns it.
  if (ec) {
    ::close(fd);
    return std::unexpected(kuvo_common::IoError::from_errno(ec.value()));
  }
  return descriptor;
}

}  // namespace

std::optional<UplinkRoute> parse_proc_route(std::string_view text) {
  std::optional<UplinkRoute> best;
  std::uint32_t best_metric = 0;
  bool header = true;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // The first line holds the column titles; exchange yields true for that line alone.
    if (std::exchange(header, false)) continue;

    const auto columns = kuvo_common::split_unicode_space(line);
    if (columns.size() <= 10 || columns[1] != "00000000" || columns[7] != "00000000") continue;
    const auto metric = kuvo_common::parse_decimal<std::uint32_t>(columns[6]);
    const auto gateway = parse_hex32(columns[2]);
    // A line with an unreadable number is passed over and the rest of the table still counts.
    if (!metric || !gateway) continue;
    // With metrics 600, 100 and 100 the second line wins: it beats the first, and the third is not
    // lower.
    if (best && *metric >= best_metric) continue;
    best = UplinkRoute{std::string(columns[0]), gateway_text(*gateway)};
    best_metric = *metric;
  }
  return best;
}

std::optional<UplinkRoute> default_route_from_proc(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return std::nullopt;
  return parse_proc_route(text.str());
}

std::string describe_route(const std::optional<UplinkRoute>& route) {
  if (!route) return "None";
  return fmt::format("Some((\"{}\", \"{}\"))", route->interface, route->gateway);
}

rt::Task<void> start_uplink_watcher(const asio::any_io_executor& executor, rt::Sender<UplinkChange> changes,
                                    UplinkWatchOptions options) {
  auto current = default_route_from_proc(options.route_file);
  kNetwatchLog.info("слежу за выходом наружу (сейчас {})", describe_route(current));

  // Forced polling is presented as a failed open, so both cases share the fallback below.
  auto socket = options.force_polling ? std::expected<asio::posix::stream_descriptor, kuvo_common::IoError>(
                                            std::unexpected(kuvo_common::IoError::from_errno(EAFNOSUPPORT)))
                                      : open_netlink(executor);
  if (!socket) {
    kNetwatchLog.debug("netlink unavailable, using route polling: {}", socket.error().text());
    return rt::spawn(executor,
                     watch_uplink_polling(std::move(current), std::move(changes), std::move(options)));
  }
  // The socket moves into the coroutine and so lives as long as the watcher uses it.
  return rt::spawn(executor, watch_uplink_netlink(std::move(*socket), std::move(current), std::move(changes),
                                                  std::move(options)));
}

}  // namespace kuvo_tun
