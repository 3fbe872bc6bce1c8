/*
 * Writes log lines to standard error: the component functions add their prefix through log_with,
 * and log_stamped puts the time in front and writes the finished line under one process-wide lock,
 * so that threads logging through it take turns.
 */
#include "core/src/log/service_log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <mutex>

#include "core/src/write_all.h"

namespace kuvocore {

namespace {

constexpr std::string_view kTeardownTimeout = "демонтаж туннеля не уложился в 5с — выходим";

// The function-local static is created on first use, and the language makes that initialization
// thread-safe, so logging needs no set-up call.
std::mutex& stderr_lock() {
  static std::mutex lock;
  return lock;
}

void log_with(std::string_view prefix, std::string_view text) {
  log_stamped(fmt::format("{}{}", prefix, text));
}

}  // namespace

std::string log_stamp(std::time_t when) {
  std::tm local{};
  if (::localtime_r(&when, &local) == nullptr) return "00:00:00";
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

void log_stamped(std::string_view text) {
  const std::string line = fmt::format("{} {}\n", log_stamp(std::time(nullptr)), text);
  const std::lock_guard hold(stderr_lock());
  write_all(STDERR_FILENO, line);
}

void log_geo(std::string_view text) { log_with("[geo] ", text); }
void log_rpc(std::string_view text) { log_with("[rpc] ", text); }
void log_vpn(std::string_view text) { log_with("[vpn] ", text); }
void log_apps(std::string_view text) { log_with("[apps] ", text); }
void log_teardown_timeout() { log_with("[core] ", kTeardownTimeout); }

}  // namespace kuvocore
