#pragma once
// Packet-path statistics of the stack task, kept only when KUVO_STATS is set, and the
// tunnel's DNS address derived from the tunnel address.
#include <cstdint>
#include <optional>

#include "kuvo-common/ip_addr.h"

namespace kuvo_tun {

struct StackStats {
  struct Sample {
    kuvo_common::SocketAddr client;
    kuvo_common::SocketAddr destination;
    std::size_t payload = 0;
  };

  std::uint64_t loop_passes = 0;
  std::uint64_t idle = 0;
  std::uint64_t immediate_polls = 0;
  std::uint64_t packets_in = 0;
  std::uint64_t packets_out = 0;
  std::uint64_t tcp = 0;
  std::uint64_t udp = 0;
  std::uint64_t other = 0;
  std::uint64_t dropped = 0;
  std::uint64_t connections = 0;  // a level: live connections at the last pass
  std::uint64_t stack_steps = 0;
  std::uint64_t largest_socket_queue = 0;
  std::uint64_t largest_waiting = 0;
  std::uint64_t buffer_refusals = 0;
  std::optional<Sample> sample;

  // Logs the "тракт: " lines at info level (when info passes) and starts a new period.
  void report_and_reset();
};

// Statistics are on when KUVO_STATS exists with a valid UTF-8 value, empty included.
bool stack_stats_enabled();

// The tunnel address + 1 when it stays inside the tunnel's prefix (prefix 0: always),
// else nothing; nothing for the all-ones address.
std::optional<kuvo_common::IpAddr> tunnel_dns_address(const kuvo_common::IpAddr& address, unsigned prefix);

}  // namespace kuvo_tun
