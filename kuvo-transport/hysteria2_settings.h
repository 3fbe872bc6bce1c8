#pragma once
// What the instance build decodes and checks for one hysteria2 outbound; the hysteria2
// client is made from it.
#include <cstdint>
#include <optional>
#include <string>

#include "kuvo-common/ip_addr.h"

namespace kuvo_transport {

inline constexpr std::uint64_t kBytesPerSecondPerMbps = 125000;

struct Hysteria2Settings {
  kuvo_common::SocketAddr node;
  std::string server_name;                   // for TLS
  std::string password;                      // authentication
  std::optional<std::string> obfs_password;  // Salamander; never empty
  std::uint64_t upload_rate = 0;             // bytes per second; 0 leaves the default congestion control
  std::uint64_t download_rate = 0;
  bool insecure = false;

  friend bool operator==(const Hysteria2Settings&, const Hysteria2Settings&) = default;
};

}  // namespace kuvo_transport
