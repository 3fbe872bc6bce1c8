/*
 * Finds a resolver to use in place of a local stub. pin_resolver first rules out files that need
 * no search, then search_upstream reduces the system's resolvers to candidates, and
 * first_answering probes them in parallel. The detached probe threads and the waiting caller meet
 * only in ProbeResults, under its lock.
 */
#include "core/src/resolvers/upstream_search.h"

#include <fmt/format.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/src/log/service_log.h"
#include "core/src/resolvers/nameservers.h"
#include "core/src/resolvers/resolver_texts.h"

namespace kuvocore {
namespace {

// Shared with the probe threads, which may outlive the search.
struct ProbeResults {
  std::mutex lock;
  std::condition_variable ready;
  // One slot per candidate: empty while the probe runs, then its success or failure.
  std::vector<std::optional<bool>> answered;
};

}  // namespace

std::string first_answering(const std::vector<Ipv4>& candidates, const Probe& probe, WaitClock& clock) {
  if (candidates.empty()) return {};
  const auto deadline = clock.now() + kProbeDeadline;
  auto results = std::make_shared<ProbeResults>();
  // Sized before the first thread starts, so the slots do not move while threads write to them.
  results->answered.resize(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // The probe and the address are copied into the thread, because the caller's references may be
    // gone by the time it runs.
    std::thread([results, probe, i, address = candidates[i]] {
      // The probe runs outside the lock, so a slow one does not hold up the others.
      const bool ok = probe(address);
      const std::lock_guard hold(results->lock);
      results->answered[i] = ok;
      results->ready.notify_all();
    }).detach();
  }
  std::unique_lock hold(results->lock);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // All waits share one deadline. If an earlier candidate stays silent until then, the result is
    // empty even when a later one has already succeeded.
    if (!clock.wait_until(hold, results->ready, deadline, [&] { return results->answered[i].has_value(); }))
      return {};
    if (*results->answered[i]) return ipv4_text(candidates[i]);
  }
  return {};
}

std::string search_upstream(const UpstreamSearch& search) {
  return first_answering(resolver_candidates(search.system_resolvers()), search.probe, *search.clock);
}

std::string pin_resolver(const std::filesystem::path& resolv_conf, const UpstreamSearch& search) {
  if (managed_by_resolved(resolv_conf)) return {};
  if (!is_local_stub(read_nameservers(resolv_conf))) return {};
  std::string found = search_upstream(search);
  if (found.empty())
    log_vpn(kNoBypassResolver);
  else
    log_vpn(fmt::format(fmt::runtime(kBypassResolver), found));
  return found;
}

}  // namespace kuvocore
