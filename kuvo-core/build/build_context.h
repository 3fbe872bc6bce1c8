#pragma once
// What the assembly hands to the instance build, and what the running instance keeps of
// it: the build's steps and the flows read it, none of them changes it.
#include <asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "kuvo-common/ip_addr.h"
#include "kuvo-net/process/process_lookup.h"

namespace kuvo_common::runtime {
class Clock;
}

namespace kuvo_core {

// What the assembly hands to the build; the build reads the resolvers, the cache path,
// the clock and the executor only. The process lookup travels into the Instance with it.
struct BuildContext {
  std::vector<kuvo_common::SocketAddr> network_resolvers;  // the system's, in the order found
  std::optional<std::filesystem::path> default_fake_cache_path;
  std::shared_ptr<kuvo_net::ProcessLookup> process_lookup;
  // The clock of the DNS exchanges' timers; none means the system's (tests give a manual one).
  std::shared_ptr<kuvo_common::runtime::Clock> clock;
  // Where the node clients run their connections; a naive outbound needs one.
  asio::any_io_executor executor;
};

}  // namespace kuvo_core
