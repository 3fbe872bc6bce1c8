#pragma once
// What the router knows about one flow when it decides where the flow goes.
#include <cstdint>
#include <optional>
#include <string>

#include "kuvo-common/ip_addr.h"
#include "kuvo-common/target_host.h"
#include "kuvo-net/process/process_info.h"

namespace kuvo_net {

struct FlowMeta {
  Network network = Network::Tcp;
  std::optional<kuvo_common::SocketAddr> source{};  // tunnel-side originator, when known
  kuvo_common::TargetHost destination;              // IP address or lower-cased name
  std::uint16_t port = 0;                           // destination port
  std::optional<std::string> sniffed_domain{};      // lower-cased; DNS: the question's name
  std::optional<std::string> package_name{};        // never filled in this engine
  const ProcessInfo* process = nullptr;             // only when process lookup is on
  std::optional<std::string> protocol{};            // "tls", "http", "quic", "dns"
  std::optional<std::uint16_t> query_type{};        // DNS queries only

  // The name domain conditions test: the sniffed domain, else a name destination.
  const std::string* name() const {
    if (sniffed_domain) return &*sniffed_domain;
    return destination.name();
  }
};

}  // namespace kuvo_net
