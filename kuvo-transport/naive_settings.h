#pragma once
// What the instance build decodes and checks for one naive outbound; the naive client
// is made from it.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "kuvo-common/ip_addr.h"
#include "kuvo-transport/cdn/cdn_settings.h"

namespace kuvo_transport {

// The REALITY-style node key and certificate pin, 32 bytes each.
struct RealityKeys {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 32> pin{};

  friend bool operator==(const RealityKeys&, const RealityKeys&) = default;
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
