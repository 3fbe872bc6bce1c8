// Runs the program given as the engine three times the way the service would, after the
// service's start-up capability step: once as the engine (from a worker thread, with
// the network capabilities passed on), then as two other children, one from the same
// worker thread and one from the main thread. Each run gets "--restore" and its role.
#include <cstdio>
#include <thread>

#include "core/src/process/engine_env.h"
#include "core/src/process/net_caps.h"

namespace {

bool run(bool as_engine, const char* program, const char* role) {
  kuvocore::SpawnRequest request;
  request.program = program;
  request.args = {"--restore", role};
  request.env = kuvocore::current_environment();
  auto child = as_engine ? kuvocore::spawn_with_net_caps(request) : kuvocore::spawn(request);
  if (!child) {
    std::fprintf(stderr, "%s: %s\n", role, child.error().text().c_str());
    return false;
  }
  return child->wait().has_value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  kuvocore::prepare_net_caps();  // before any thread, as the service does
  bool ok = true;
  std::thread worker([&] {
    ok = run(true, argv[1], "engine") && ok;
    ok = run(false, argv[1], "worker-child") && ok;
  });
  worker.join();
  ok = run(false, argv[1], "main-child") && ok;
  return ok ? 0 : 1;
}
