#pragma once
// Who owns a flow's socket: the executable's path and name.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kuvo-common/ip_addr.h"

namespace kuvo_net {

enum class Network : std::uint8_t { Tcp, Udp };

struct ProcessInfo {
  std::string path;  // the executable link's target, invalid UTF-8 replaced by U+FFFD
  std::string name;  // the part after the last "/" or "\", or the whole path

  friend bool operator==(const ProcessInfo&, const ProcessInfo&) = default;
};

// Path (already valid UTF-8) → ProcessInfo with its name.
ProcessInfo make_process_info(std::string path);

// The one operation the router needs of a process finder, so flows do not depend on
// how processes are found.
class ProcessFinder {
 public:
  virtual ~ProcessFinder() = default;
  virtual std::optional<ProcessInfo> lookup_flow_process(Network network,
                                                         const kuvo_common::SocketAddr& source) = 0;
};

}  // namespace kuvo_net
