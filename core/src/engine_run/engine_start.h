#pragma once
// Starting the engine for a run and waiting for its first status line.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/src/engine_run/run_environment.h"
#include "core/src/engine_run/start_report.h"
#include "core/src/vpn/line_channel.h"
#include "core/src/vpn/order_reply.h"

namespace kuvocore {

// The state event and log line of a tunnel that came up (a start or a live swap).
inline constexpr std::string_view kTunnelUp = "✅ Туннель Kuvo успешно поднят.";

class VpnService;

struct EngineStarted {
  friend bool operator==(const EngineStarted&, const EngineStarted&) = default;
};

using StartOutcome = std::variant<EngineStarted, OrderSuperseded, TunnelFailure>;

struct EngineStart {
  std::string config_path;
  std::string secret;
  std::uint16_t port = 0;
  RoutePlan plan;
  std::string resolver;  // the pinned resolver; may be empty
};

// Starts the engine on the document and, once it reports success, makes it the state's
// run and starts the run's background threads. A newer order waiting ends it before
// anything is spawned.
StartOutcome start_engine(VpnService& vpn, const std::shared_ptr<const RunEnvironment>& env,
                          const EngineStart& start);

// The first status line within `limit`, blank lines skipped; nothing at the limit, when
// the engine's output ended, or for a line that does not read as a status (logged).
std::optional<StartReport> wait_start_report(LineReceiver& lines, std::chrono::seconds limit,
                                             WaitClock& clock);

}  // namespace kuvocore
