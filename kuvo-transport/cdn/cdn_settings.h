#pragma once
// What the instance build decodes and checks for a cdn channel through a CDN edge.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "kuvo-common/ip_addr.h"

namespace kuvo_transport {

// The cdn channel's pacing; fixed values.
struct ShapingSettings {
  std::chrono::milliseconds coalesce_delay{20};
  std::chrono::seconds cover_interval{40};
  std::size_t quantum = 16384;
  std::uint32_t padded_limit = 24;  // padded records per second

  friend bool operator==(const ShapingSettings&, const ShapingSettings&) = default;
};

// The channel through a CDN edge to the node.
struct CdnChannelSettings {
  kuvo_common::SocketAddr edge;             // an IP address, port 443
  std::string host;                         // TLS server name and URL authority of the edge
  std::string prefix;                       // between the host and the session id in request paths
  std::array<std::uint8_t, 32> node_key{};  // the node's X25519 public key
  bool header_mode = false;                 // `up` is exactly "h"
  bool insecure = false;                    // always off
  ShapingSettings shaping;

  friend bool operator==(const CdnChannelSettings&, const CdnChannelSettings&) = default;
};

}  // namespace kuvo_transport
