#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include <asio/awaitable.hpp>

#include "kuvo-common/runtime/runtime.h"
#include "kuvo-engine/control_loop.h"
#include "kuvo-engine/modes.h"
#include "kuvo-engine/status.h"
#include "kuvo-tun/stack.h"

namespace kuvoengine {

namespace {
constexpr std::size_t kRuntimeWorkers = 2;
}  // namespace

int tunnel_mode(std::string_view config_path) {
  kuvo_tun::keep_worker_heaps();
  auto runtime = kuvo_common::runtime::Runtime::create(kRuntimeWorkers);
  if (!runtime) {
    send_status(false, ReportKind::Create, fmt::format("рантайм: {}", runtime.error()));
    return 1;
  }
  const int code = (*runtime)->block_on(control_loop(std::string(config_path)));
  // The last line is out and the tunnel is taken apart (or was never made), but the
  // lookup of the node names may still hang in the system resolver, and the standard
  // input reader in its read, both on the blocking pool, which the runtime's shutdown
  // would wait for. The service expects the engine to end with its last line, so end now.
  std::_Exit(code);
}

}  // namespace kuvoengine
