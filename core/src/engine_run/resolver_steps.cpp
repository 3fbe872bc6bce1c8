/*
 * Connects the resolver steps to the real system: its resolver list, DNS probes, lookups and
 * clock. The first four functions do their work in the caller's thread and return a result. The
 * two start functions return at once and leave a detached thread behind, which sleeps through the
 * run's stop flag and keeps alive what it uses by owning it.
 */
#include "core/src/engine_run/resolver_steps.h"

#include <thread>

#include "core/src/engine_run/connection_reset.h"
#include "core/src/engine_run/counters_access.h"
#include "core/src/resolvers/dns_probe.h"
#include "core/src/resolvers/dns_watcher.h"
#include "core/src/resolvers/doh_resolve.h"
#include "core/src/resolvers/pre_resolve.h"
#include "core/src/resolvers/resolved_registration.h"
#include "core/src/resolvers/system_resolvers.h"
#include "core/src/resolvers/upstream_search.h"
#include "core/src/vpn/vpn_service.h"

namespace kuvocore {
namespace {

constexpr std::string_view kResolvConf = "/etc/resolv.conf";

// The lookups of bring-ups run on the worker thread, on the system's monotonic time.
std::shared_ptr<WaitClock> steady_clock() {
  // One clock is created on the first call and shared by the later ones; initialising a function
  // static is thread-safe.
  static const auto clock = std::make_shared<SteadyWaitClock>();
  return clock;
}

// The shared set of inputs for choosing a resolver at bring-up and for finding another one later,
// so both see the same list and probe.
UpstreamSearch system_search() {
  return {.system_resolvers = [] { return system_resolvers(); },
          .probe = [](Ipv4 server) { return probe_dns_server(server, system_random); },
          .clock = steady_clock()};
}

}  // namespace

void pre_resolve_link(nlohmann::json& outbound) {
  const NameLookup lookup = service_name_lookup(steady_clock());
  pre_resolve_outbound(outbound, [&lookup](const std::string& name) { return doh_resolve(name, lookup); });
}

std::string choose_pinned_resolver() { return pin_resolver(std::string(kResolvConf), system_search()); }

bool resolver_still_present(std::string_view resolver) {
  // The system's list is read anew on each call, so a change since the resolver was pinned shows
  // up.
  return resolver_listed(std::string(resolver), [] { return system_resolvers(); });
}

std::string find_upstream_resolver() { return search_upstream(system_search()); }

// The service parameter is unnamed and unused, so this thread does not keep the service alive.
void start_registration_check(std::shared_ptr<VpnService>, RunStopFlag stop,
                              std::shared_ptr<const RunEnvironment> env, std::string resolvectl) {
  // The thread is detached and outlives this call, so it owns the flag, the environment and the
  // program name. The inner callbacks can then borrow them by reference.
  std::thread([stop = std::move(stop), env = std::move(env), resolvectl = std::move(resolvectl)] {
    drop_resolved_registration(
        [&](const std::vector<std::string>& args) { return run_limited(resolvectl, args, env->clock); },
        [&](std::chrono::milliseconds wait) { return sleep_unless_stopped(*stop, wait, *env->clock); });
  }).detach();
}

void start_dns_watcher(std::shared_ptr<VpnService> vpn, RunStopFlag stop,
                       std::shared_ptr<const RunEnvironment> env, std::string resolver) {
  // Here the service is captured as well, since the watcher emits an event through it; it stays
  // alive until the thread ends.
  std::thread([vpn = std::move(vpn), stop = std::move(stop), env = std::move(env),
               resolver = std::move(resolver)] {
    watch_system_dns(
        resolver,
        {.sleep = [&](std::chrono::seconds wait) { return sleep_unless_stopped(*stop, wait, *env->clock); },
         .still_present =
             [&](const std::string& pinned) { return env->steps.resolver_still_present(pinned); },
         .need_restart = [&] { vpn->events.emit_need_restart(); }});
  }).detach();
}

}  // namespace kuvocore
