/*
 * Holds one process-wide code and reports its changes: an atomic exchange decides which caller
 * made the change, and that caller runs the callback on its own thread.
 */
#include "kuvo-common/restriction.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "kuvo-common/unicode.h"

namespace kuvo_common {

namespace {
std::atomic<Restriction> g_restriction{kRestrictionNone};
std::shared_mutex g_callback_lock;
std::function<void(Restriction)> g_callback;
}  // namespace

Restriction parse_restriction(std::string_view value) {
  const std::string_view word = trim_unicode_space(value);
  if (word == "expired") return kRestrictionExpired;
  if (word == "device_limit") return kRestrictionDeviceLimit;
  if (word == "quota") return kRestrictionQuota;
  return kRestrictionOther;
}

void set_restriction(Restriction code) {
  if (g_restriction.load() == code) return;
  // Another task may have stored the same code in between: report a change once.
  if (g_restriction.exchange(code) == code) return;
  std::shared_lock lock(g_callback_lock);
  if (g_callback) g_callback(code);
}

Restriction current_restriction() { return g_restriction.load(); }

void set_restriction_callback(std::function<void(Restriction)> callback) {
  // Waits for running callbacks, which hold the lock shared, so the old one is no longer running
  // once this returns. A callback must therefore not call this itself.
  std::unique_lock lock(g_callback_lock);
  g_callback = std::move(callback);
}

}  // namespace kuvo_common
