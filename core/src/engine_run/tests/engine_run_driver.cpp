// The service's engine supervision as a small program for tests with the real engine:
// commands as JSON lines on standard input, results and the service's state events as
// JSON lines on standard output. The engine is the kuvoengine beside this program.
//
//   {"cmd":"start","config":PATH,"secret":TEXT,"port":N}  → {"result":"started"} or
//                                                          {"result":"failed","kind":…,"message":…}
//   {"cmd":"totals"}                 → {"totals":[UP,DOWN]} or {"totals":null}
//   {"cmd":"ping","targets":[…]}     → {"ping":[…]} or {"ping":null}
//   {"cmd":"pid"}                    → {"pid":N} (the running engine's, 0 when none)
//   {"cmd":"stop"}                   → {"result":"stopped"}
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "core/src/control/http_get.h"
#include "core/src/engine_run/engine_start.h"
#include "core/src/engine_run/engine_stop.h"
#include "core/src/process/net_caps.h"
#include "core/src/rpc/events.h"
#include "core/src/vpn/vpn_service.h"

namespace {

using nlohmann::json;
using namespace kuvocore;

std::mutex output_lock;

void say(const json& line) {
  const std::lock_guard hold(output_lock);
  std::cout << line.dump() << std::endl;
}

std::optional<ControlClient> run_control(VpnService& vpn) {
  const std::lock_guard hold(vpn.mutex);
  return vpn.state.control;
}

json start(VpnService& vpn, const std::shared_ptr<const RunEnvironment>& env, const json& command) {
  const auto outcome = start_engine(vpn, env,
                                    EngineStart{.config_path = command.value("config", ""),
                                                .secret = command.value("secret", ""),
                                                .port = command.value<std::uint16_t>("port", 0),
                                                .plan = {},
                                                .resolver = ""});
  if (std::holds_alternative<EngineStarted>(outcome)) return {{"result", "started"}};
  if (std::holds_alternative<OrderSuperseded>(outcome)) return {{"result", "superseded"}};
  const auto& failure = std::get<TunnelFailure>(outcome);
  return {{"result", "failed"}, {"kind", failure.kind}, {"message", failure.message}};
}

json answer(VpnService& vpn, const std::shared_ptr<const RunEnvironment>& env, const json& command) {
  const std::string cmd = command.value("cmd", "");
  if (cmd == "start") return start(vpn, env, command);
  if (cmd == "stop") {
    stop_run(vpn, env);
    return {{"result", "stopped"}};
  }
  if (cmd == "totals") {
    const auto control = run_control(vpn);
    const auto totals = control ? engine_totals(*control) : std::nullopt;
    return {{"totals", totals ? json{totals->upload, totals->download} : json()}};
  }
  if (cmd == "ping") {
    const auto control = run_control(vpn);
    const auto targets = command.value("targets", std::vector<std::string>{});
    const auto delays = control ? engine_ping(*control, targets) : std::nullopt;
    return {{"ping", delays ? json(*delays) : json()}};
  }
  if (cmd == "pid") {
    const std::lock_guard hold(vpn.mutex);
    const auto& engine = vpn.state.engine;
    return {{"pid", engine && engine->child ? engine->child->pid() : 0}};
  }
  return {{"error", "unknown command"}};
}

}  // namespace

int main() {
  prepare_net_caps();
  init_http_client();
  std::signal(SIGPIPE, SIG_IGN);
  const VpnEvents events{
      .emit_state = [](TunnelState state, std::string msg) { say(state_event(state, msg)); },
      .emit_need_restart = [] { say(need_restart_event()); },
      .emit_problem = [](std::string key, std::string who) { say(problem_event(key, who)); },
  };
  auto vpn = std::make_shared<VpnService>(events, std::make_unique<IdleTunnel>());
  // The supervision alone: no watcher looks through a tunnel that a fake engine or a
  // host-namespace run does not have.
  auto env = std::make_shared<RunEnvironment>(*default_run_environment(std::make_shared<SteadyWaitClock>()));
  env->steps.start_watchdog = [](std::shared_ptr<VpnService>, std::shared_ptr<const RunEnvironment>,
                                 RunStopFlag, std::uint64_t, bool) {};
  for (std::string line; std::getline(std::cin, line);) {
    const json command = json::parse(line, nullptr, false);
    say(command.is_object() ? answer(*vpn, env, command) : json{{"error", "not an object"}});
  }
  stop_run(*vpn, env);
  return 0;
}
