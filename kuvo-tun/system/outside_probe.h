#pragma once
// A look past the tunnel while it comes up: one TCP connection to each node (or the
// edge in front of it) through the physical uplink, timed, with the likely cause of a
// failure written in words a support engineer reads in the log. Changes nothing.
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kuvo-common/ip_addr.h"
#include "kuvo-common/runtime/clock.h"
#include "kuvo-tun/system/bypass.h"

namespace kuvo_tun {

inline constexpr std::chrono::seconds kProbeLimit{2};

// Why a probe failed, from the connect's error number (0: the limit passed first).
std::string probe_failure_reason(int error, std::uint64_t elapsed_ms);

// Probes the targets one after the other; each outcome is one log line.
asio::awaitable<void> probe_outside(std::vector<kuvo_common::SocketAddr> targets,
                                    std::optional<Uplink> uplink,
                                    std::shared_ptr<kuvo_common::runtime::Clock> clock = nullptr);

}  // namespace kuvo_tun
