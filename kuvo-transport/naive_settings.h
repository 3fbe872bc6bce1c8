#pragma once
// What the instance build decodes and checks for one naive outbound; the naive client
// is made from it.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "kuvo-common/ip_addr.h"

namespace kuvo_transport {

// The REALITY-style node key and certificate pin, 32 bytes each.
struct RealityKeys {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 32> pin{};

  friend bool operator==(const RealityKeys&, const RealityKeys&) = default;
};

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

// UDP-over-TCP on naive streams.
struct UotSetting {
  bool enabled = false;
  std::uint8_t version = 2;

  friend bool operator==(const UotSetting&, const UotSetting&) = default;
};

// The generator seed when the wall clock reads before 1970.
inline constexpr std::uint64_t kPreEpochSeed = 0x9E3779B97F4A7C15;

struct NaiveSettings {
  // The node; 127.0.0.1 with the port when a cdn channel carries it under a name.
  kuvo_common::SocketAddr node;
  std::string server_name;    // for TLS
  std::string authorization;  // "Basic " and base64 of "username:password"
  std::optional<RealityKeys> reality;
  bool insecure = false;
  std::optional<CdnChannelSettings> cdn;
  UotSetting uot;
  std::uint64_t random_seed = kPreEpochSeed;  // always odd

  friend bool operator==(const NaiveSettings&, const NaiveSettings&) = default;
};

}  // namespace kuvo_transport
