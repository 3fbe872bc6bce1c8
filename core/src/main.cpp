// kuvocore: the service with network rights, driven by JSON lines on its standard
// streams. It ends only through its teardown, with status 0.
#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <thread>

#include "core/src/background.h"
#include "core/src/control/http_get.h"
#include "core/src/core_state.h"
#include "core/src/engine_run/engine_run.h"
#include "core/src/engine_run/restriction_hook.h"
#include "core/src/process/net_caps.h"
#include "core/src/rpc/dispatcher.h"
#include "core/src/rpc/events.h"
#include "core/src/rpc/request_loop.h"

namespace {
constexpr int kArenaLimit = 2;
}

int main() {
  using namespace kuvocore;
  // Capabilities belong to threads and the HTTP library's set-up is not thread-safe:
  // both come before the first thread.
  prepare_net_caps();
  init_http_client();
  ::mallopt(M_ARENA_MAX, kArenaLimit);
  // A client that closed its end of the output must not end the service.
  std::signal(SIGPIPE, SIG_IGN);

  auto [events, event_receiver] = make_event_channel();
  set_restriction_hook(key_rejected_callback(events));
  auto clock = std::make_shared<SteadyWaitClock>();
  auto vpn = std::make_shared<VpnService>(queued_vpn_events(events),
                                          std::make_unique<EngineRun>(default_run_environment(clock)));
  auto core = std::make_shared<CoreState>(std::move(vpn), std::move(clock));
  core->event_backlog = event_receiver.backlog();

  std::thread(event_writer, std::move(event_receiver), core).detach();
  std::thread(memory_trim, core).detach();
  run_request_loop(core, STDIN_FILENO, dispatch_request);
  // The teardown ends the process; this is never reached.
  ::_exit(0);
}
