/*
 * Counts the failure lines of the current second in atomics, without a lock, so that concurrent
 * exchanges can share one limit.
 */
#include "kuvo-net/dns/failure_log.h"

#include "kuvo-net/dns/texts.h"

namespace kuvo_net::dns {

void FailureLogLimit::write(const kuvo_common::runtime::Clock& clock, std::string_view line) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  std::int64_t stored = second_.load(std::memory_order_relaxed);
  // Only the thread that wins this exchange resets the count and reports; 12 failures in the past
  // second give a warning of 7.
  if (stored != now && second_.compare_exchange_strong(stored, now, std::memory_order_relaxed)) {
    const std::uint32_t past = count_.exchange(0, std::memory_order_relaxed);
    if (past > kLinesPerSecond) kTransportLog.warn(text::kFailureStormFmt, past - kLinesPerSecond);
  }
  if (count_.fetch_add(1, std::memory_order_relaxed) < kLinesPerSecond) kTransportLog.info("{}", line);
}

FailureLogLimit& failure_log_limit() {
  static FailureLogLimit limit;
  return limit;
}

}  // namespace kuvo_net::dns
