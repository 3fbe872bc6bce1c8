#include "core/src/engine_run/orphan_cleanup.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "core/src/engine_run/clock_poller.h"
#include "core/src/engine_run/engine_restore.h"
#include "core/src/log/service_log.h"
#include "core/src/process/proc_entries.h"
#include "core/src/vpn/vpn_service.h"

namespace kuvocore {
namespace {

constexpr std::string_view kKilledOrphans =
    "🧹 Завершено осиротевших ядер Kuvo Connect: {}";
// A killed engine is gone within moments; --restore should not race its last steps.
constexpr std::chrono::seconds kGoneLimit{1};
constexpr std::chrono::milliseconds kGoneStep{10};

bool same_path(const std::filesystem::path& a, std::string_view b) {
  return a.native() == b || a == std::filesystem::path(b);
}

// A killed process keeps its /proc entry while its parent has not reaped it, but loses
// its executable link at once.
void wait_until_gone(const std::filesystem::path& proc_root, const std::vector<pid_t>& killed,
                     WaitClock& clock) {
  const auto deadline = clock.now() + kGoneLimit;
  for (const pid_t pid : killed) {
    const auto exe = proc_root / std::to_string(pid) / "exe";
    for (;;) {
      std::error_code error;
      const auto target = std::filesystem::read_symlink(exe, error);
      if (error || target.empty() || clock.now() >= deadline) break;
      sleep_until(clock, clock.now() + kGoneStep);
    }
  }
}

std::vector<pid_t> kill_engines(const std::filesystem::path& proc_root, pid_t own_pid,
                                std::string_view engine_path, std::span<const pid_t> spared) {
  std::vector<pid_t> killed;
  std::error_code error;
  std::filesystem::directory_iterator entries(proc_root, error);
  if (error) return killed;
  for (const auto& entry : entries) {
    const auto id = process_id(entry.path().filename().native());
    if (!id || *id == 0 || *id > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) continue;
    const auto pid = static_cast<pid_t>(*id);
    if (pid == own_pid || std::ranges::find(spared, pid) != spared.end()) continue;
    std::error_code link_error;
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", link_error);
    if (link_error || !same_path(exe, engine_path)) continue;
    if (::kill(pid, SIGKILL) == 0) killed.push_back(pid);
  }
  return killed;
}

// Kills engines left running by an earlier service; --restore then undoes their names.
void kill_orphans(const RunEnvironment& env) {
  const auto engine = env.engine_path();
  if (!engine) return;
  const std::filesystem::path proc_root = "/proc";
  const auto reaping = env.reaping->pids();
  const auto killed = kill_engines(proc_root, ::getpid(), *engine, reaping);
  if (killed.empty()) return;
  log_vpn(fmt::format(fmt::runtime(kKilledOrphans), killed.size()));
  wait_until_gone(proc_root, killed, *env.clock);
  restore_names(env);
}

}  // namespace

int kill_orphan_engines(const std::filesystem::path& proc_root, pid_t own_pid, std::string_view engine_path,
                        std::span<const pid_t> spared) {
  return static_cast<int>(kill_engines(proc_root, own_pid, engine_path, spared).size());
}

void cleanup_orphans(VpnService& vpn, const RunEnvironment& env) {
  // Cleared before the work: a crash reported meanwhile asks for the next clean-up.
  if (!vpn.cleanup_pending.exchange(false)) return;
  kill_orphans(env);
  env.steps.sweep_orphan_rules();
}

}  // namespace kuvocore
