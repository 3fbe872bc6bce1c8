#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include <asio/awaitable.hpp>

#include "kuvo-common/restriction.h"
#include "kuvo-common/runtime/clock.h"
#include "kuvo-common/runtime/runtime.h"
#include "kuvo-engine/modes.h"
#include "kuvo-engine/status.h"
#include "kuvo-engine/tunnel/start_tunnel.h"

namespace kuvoengine {

namespace {
constexpr std::size_t kRuntimeWorkers = 2;

// Runs on the main thread inside the runtime, where the control loop will run. A start
// that fails writes one failure line and ends with 1.
asio::awaitable<int> run_tunnel(std::string config_path) {
  // A fresh start knows of no refusal yet; nothing is reported for it.
  kuvo_common::set_restriction(kuvo_common::kRestrictionNone);
  kuvo_common::runtime::SystemClock clock;
  auto started = co_await start_tunnel(std::move(config_path), clock);
  if (!started) {
    send_status(false, started.error().kind, started.error().text);
    co_return 1;
  }
  co_return 0;
}
}  // namespace

int tunnel_mode(std::string_view config_path) {
  auto runtime = kuvo_common::runtime::Runtime::create(kRuntimeWorkers);
  if (!runtime) {
    send_status(false, ReportKind::Create, fmt::format("рантайм: {}", runtime.error()));
    return 1;
  }
  const int code = (*runtime)->block_on(run_tunnel(std::string(config_path)));
  if (code != 0) {
    // The failure line is out and a failed start leaves nothing behind, but the lookup
    // of the node names may still hang in the system resolver on the blocking pool,
    // and the runtime's shutdown would wait for it. The service expects the engine
    // to end with its failure line, so end now.
    std::_Exit(code);
  }
  (*runtime)->shutdown();
  return code;
}

}  // namespace kuvoengine
