/*
 * Closes the TCP connections of running programs that the route plan names. The search narrows
 * step by step: executables to pids, pids to socket inodes, inodes to entries of the TCP tables,
 * and each remaining entry to one kernel request. Connections to loopback are dropped from the
 * list before anything is closed. A process that cannot be read or a request that fails only makes
 * the result smaller.
 */
#include "core/src/engine_run/ruled_reset.h"

#include <fmt/format.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/src/log/service_log.h"
#include "core/src/plan/path_names.h"
#include "core/src/process/proc_entries.h"

namespace kuvocore {
namespace {

constexpr std::uint16_t kSockDestroy = 21;
constexpr std::uint32_t kResetStateMask = 0x00000B3E;
constexpr std::string_view kSocketLink = "socket:[";
constexpr std::size_t kReplySize = 4096;

// Folds A to Z only, so other letters must match byte for byte and the locale plays no part.
bool equals_ascii_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::ranges::equal(a, b, {}, lower, lower);
}

bool inside_folder(std::string_view exe, std::string_view folder) {
  while (folder.ends_with('/')) folder.remove_suffix(1);
  // The slash after the prefix is required: "/opt/app" holds "/opt/app/bin/x" but not
  // "/opt/apple/x". The size test comes first and keeps the index in range.
  return exe.size() > folder.size() && exe.starts_with(folder) && exe[folder.size()] == '/';
}

template <typename T>
void put(std::array<std::uint8_t, 72>& bytes, std::size_t offset, T value) {
  // memcpy works at unaligned offsets and writes the machine's own byte order. The caller must
  // keep offset plus size within the 72 bytes.
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

void put_address(std::array<std::uint8_t, 72>& bytes, std::size_t offset, const kuvo_common::IpAddr& addr) {
  std::memcpy(bytes.data() + offset, addr.data(), addr.size());
}

// Swaps the two bytes: port 443 is 0x01BB and becomes 0xBB01, which a little-endian machine stores
// as 01 BB, the order the kernel expects.
std::uint16_t network_order(std::uint16_t port) {
  return static_cast<std::uint16_t>((port >> 8) | (port << 8));
}

}  // namespace

// One match is enough. File names are compared without regard to ASCII case, full paths and
// folders exactly.
bool process_is_ruled(const RoutePlan& plan, std::string_view exe) {
  const std::string_view name = plan::file_name_of(exe);
  return std::ranges::any_of(plan.process_names, [&](const auto& n) { return equals_ascii_case(name, n); }) ||
         std::ranges::find(plan.process_paths, exe) != plan.process_paths.end() ||
         std::ranges::any_of(plan.app_dirs, [&](const auto& dir) { return inside_folder(exe, dir); });
}

std::unordered_set<std::string> socket_inodes(const std::filesystem::path& proc_root,
                                              std::span<const std::uint32_t> pids) {
  std::unordered_set<std::string> inodes;
  for (const std::uint32_t pid : pids) {
    std::error_code error;
    std::filesystem::directory_iterator fds(proc_root / std::to_string(pid) / "fd", error);
    // The process may have ended since it was listed, or its folder may be closed to us; the
    // others are still looked at.
    if (error) continue;
    for (; fds != std::filesystem::directory_iterator(); fds.increment(error)) {
      if (error) break;
      const auto target = link_text(fds->path());
      if (!target || target->size() < kSocketLink.size() || !target->starts_with(kSocketLink)) continue;
      // "socket:[12345]" becomes "12345". The set keeps a socket shared by several processes once.
      std::string_view inode = std::string_view(*target).substr(kSocketLink.size());
      while (inode.ends_with(']')) inode.remove_suffix(1);
      inodes.emplace(inode);
    }
  }
  return inodes;
}

bool is_loopback_remote(const kuvo_common::IpAddr& remote) {
  if (remote.is_loopback()) return true;
  if (!remote.is_v6()) return false;
  const auto bytes = remote.v6_bytes();
  const bool mapped = std::all_of(bytes.begin(), bytes.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                      bytes[10] == 0xFF && bytes[11] == 0xFF;
  return mapped && bytes[12] == 127;
}

// Lays out a 16-byte netlink header and a 56-byte socket request, 72 in all. The array starts
// zeroed, so fields not set here, such as the interface index at 60, stay 0. An address shorter
// than its 16-byte slot leaves the rest of the slot zero.
std::array<std::uint8_t, 72> destroy_request(const TcpSocketEntry& entry) {
  std::array<std::uint8_t, 72> bytes{};
  put<std::uint32_t>(bytes, 0, 72);
  put<std::uint16_t>(bytes, 4, kSockDestroy);
  put<std::uint16_t>(bytes, 6, NLM_F_REQUEST | NLM_F_ACK);
  put<std::uint32_t>(bytes, 8, 1);
  bytes[16] = entry.ipv6 ? AF_INET6 : AF_INET;
  bytes[17] = IPPROTO_TCP;
  put<std::uint32_t>(bytes, 20, kResetStateMask);
  put<std::uint16_t>(bytes, 24, network_order(entry.local_port));
  put<std::uint16_t>(bytes, 26, network_order(entry.remote_port));
  put_address(bytes, 28, entry.local_addr);
  put_address(bytes, 44, entry.remote_addr);
  // All ones in both cookie words means no cookie, so the kernel finds the socket by its addresses
  // and ports.
  put<std::uint32_t>(bytes, 64, 0xFFFFFFFF);
  put<std::uint32_t>(bytes, 68, 0xFFFFFFFF);
  return bytes;
}

std::vector<TcpSocketEntry> ruled_connections(const RoutePlan& plan, const ResetSources& sources) {
  // A plan that names no program spares the walk through the processes.
  if (plan.process_names.empty() && plan.process_paths.empty() && plan.app_dirs.empty()) return {};
  std::vector<std::uint32_t> pids;
  for (const auto& process : process_executables(sources.proc_root, sources.own_pid)) {
    if (process_is_ruled(plan, process.exe)) pids.push_back(process.pid);
  }
  const auto inodes = socket_inodes(sources.proc_root, pids);
  // With no sockets to match, the TCP tables need not be read.
  if (inodes.empty()) return {};
  auto entries = read_tcp_table(sources.proc_root / "net" / "tcp", false, inodes);
  auto entries6 = read_tcp_table(sources.proc_root / "net" / "tcp6", true, inodes);
  entries.insert(entries.end(), entries6.begin(), entries6.end());
  // Keeps connections to this machine open, such as a ruled program talking to a local service.
  std::erase_if(entries, [](const TcpSocketEntry& entry) { return is_loopback_remote(entry.remote_addr); });
  return entries;
}

int destroy_connections(std::span<const TcpSocketEntry> entries) {
  if (entries.empty()) return 0;
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return 0;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  int destroyed = 0;
  std::array<std::uint8_t, kReplySize> reply{};
  for (const auto& entry : entries) {
    const auto request = destroy_request(entry);
    // A request that was not sent gets no answer, so the receive is skipped; waiting for it could
    // block.
    if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) < 0)
      continue;
    // Zeroed each time: a short reply must not count on an earlier reply's bytes.
    reply.fill(0);
    const ssize_t got = ::recv(fd, reply.data(), reply.size(), 0);
    std::int32_t error = -1;
    std::memcpy(&error, reply.data() + 16, sizeof error);
    // The error code follows the 16-byte header, so an answer must have at least 20 bytes to
    // contain it. Zero there is the kernel's acknowledgement.
    if (got >= 20 && error == 0) ++destroyed;
  }
  ::close(fd);
  return destroyed;
}

void reset_ruled_connections(const RoutePlan& plan) {
  const auto entries =
      ruled_connections(plan, {.proc_root = "/proc", .own_pid = static_cast<std::uint32_t>(::getpid())});
  const int destroyed = destroy_connections(entries);
  // Nothing closed means no log line, whether there was nothing to close or the requests failed.
  if (destroyed > 0) log_vpn(fmt::format(fmt::runtime(kResetConnections), destroyed));
}

}  // namespace kuvocore
