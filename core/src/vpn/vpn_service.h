#pragma once
// The VPN side of the service, shared by the request threads, the worker and a run's
// threads: the event callbacks, the worker state behind its mutex, and the flags and
// counters that live beside it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/src/vpn/tunnel_driver.h"
#include "core/src/vpn/worker_state.h"

namespace kuvocore {

enum class TunnelState : int { Disconnected = 0, Connecting = 1, Connected = 2 };

struct VpnEvents {
  std::function<void(TunnelState, std::string)> emit_state;
  std::function<void()> emit_need_restart;
  std::function<void(std::string key, std::string who)> emit_problem;
};

// Shared ownership only (a run's threads keep it alive): always made by make_shared.
class VpnService : public std::enable_shared_from_this<VpnService> {
 public:
  VpnService(VpnEvents events, std::unique_ptr<TunnelDriver> tunnel)
      : events(std::move(events)), tunnel(std::move(tunnel)) {}

  const VpnEvents events;
  const std::unique_ptr<TunnelDriver> tunnel;

  std::mutex mutex;  // around `state`; never held while the engine starts or stops
  WorkerState state;

  std::atomic<std::uint64_t> run_start_counter{0};
  std::atomic<std::uint64_t> attempt_counter{0};
  // Set from the start: the first bring-up looks for what an earlier service left.
  std::atomic<bool> cleanup_pending{true};
  std::atomic<bool> problem_shown{false};
  std::atomic<std::uint64_t> watchdog_counter{0};
  std::atomic<bool> tunnel_confirmed{false};
  std::atomic<bool> restart_requested{false};

  std::mutex last_finding_lock;
  std::optional<std::pair<std::string, std::string>> last_finding;  // warning key, culprit

  bool order_waiting();
  // The service's own stop has begun.
  bool stopping();
  bool engine_running();
  // Withdraws the problem shown to the user, once.
  void withdraw_problem();
};

}  // namespace kuvocore
