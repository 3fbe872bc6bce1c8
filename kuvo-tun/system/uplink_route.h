#pragma once
// The IPv4 default route as the engine reads it (from `ip` or from /proc/net/route).
#include <string>

namespace kuvo_tun {

struct UplinkRoute {
  std::string interface;
  std::string gateway;

  friend bool operator==(const UplinkRoute&, const UplinkRoute&) = default;
};

}  // namespace kuvo_tun
