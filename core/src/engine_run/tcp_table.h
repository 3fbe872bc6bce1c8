#pragma once
// The kernel's TCP tables (/proc/net/tcp and tcp6): the live connections whose socket
// inodes a caller holds, in the states a socket destroy can end.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kuvo-common/ip_addr.h"

namespace kuvocore {

struct TcpEndpoint {
  kuvo_common::IpAddr addr;
  std::uint16_t port = 0;
};

struct TcpSocketEntry {
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  kuvo_common::IpAddr local_addr;
  kuvo_common::IpAddr remote_addr;
  bool ipv6 = false;  // from tcp6: the destroy request names family IPv6
};

// "0100007F:1F90": the address as the kernel prints it (8 or 32 hex digits, each 32-bit
// group in the machine's little-endian order) and the port in hex.
std::optional<TcpEndpoint> parse_tcp_endpoint(std::string_view field, bool ipv6);

// The lines of a table whose inode is in `inodes` and whose state is not TIME_WAIT,
// CLOSE or LISTEN; a missing file gives none.
std::vector<TcpSocketEntry> read_tcp_table(const std::filesystem::path& table, bool ipv6,
                                           const std::unordered_set<std::string>& inodes);

}  // namespace kuvocore
