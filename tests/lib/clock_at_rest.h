#pragma once
// For tests that run tasks on a multi-threaded runtime and move a ManualClock: the clock
// may go to the next deadline only once every task waits, or a task that is still on
// its way to a sleep misses the deadline it was about to set.
//
// "Every task waits" is read from the kernel: each other thread of the process sleeps.
// A worker that is handed work (a posted wake-up, a socket's readiness) becomes
// runnable at that moment, however long a loaded machine keeps it from running, so a
// sleeping worker has nothing to do. Sleepers that stayed the same alone were not
// enough: a task held between two sleeps for a tenth of a second looked at rest.
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "kuvo-common/runtime/clock.h"

namespace kuvo_test {

// True when every thread of this process but the caller is asleep (state S).
inline bool other_threads_asleep() {
  const long self = ::syscall(SYS_gettid);
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  bool asleep = true;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.' || std::strtol(entry->d_name, nullptr, 10) == self) continue;
    std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // the thread has just ended
    // "tid (name) state …": the name may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'S') {
      asleep = false;
      break;
    }
  }
  ::closedir(tasks);
  return asleep;
}

// How many looks a millisecond apart must find everything at rest, and how long the
// wait may last before it gives up (a task that never stops is a fault to report, not
// a reason to move time).
constexpr int kRestLooks = 20;
constexpr std::chrono::seconds kRestLimit{60};

// Waits until every task waits: the other threads asleep and the clock's sleepers
// (their number and earliest deadline) unchanged for kRestLooks looks in a row. Ends
// early, with true, once `done` holds; false when no rest came within kRestLimit.
inline bool wait_at_rest(
    const kuvo_common::runtime::ManualClock& clock,
    const std::function<bool()>& done = [] { return false; }) {
  using Sleepers = std::pair<std::size_t, std::optional<kuvo_common::runtime::Clock::Instant>>;
  const auto give_up = std::chrono::steady_clock::now() + kRestLimit;
  Sleepers seen{~std::size_t{0}, std::nullopt};
  for (int quiet = 0; quiet < kRestLooks;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const Sleepers now{clock.sleepers(), clock.next_deadline()};
    quiet = now == seen && other_threads_asleep() ? quiet + 1 : 0;
    seen = now;
  }
  return true;
}

// Lets the tasks run, moving the clock to the earliest deadline each time everything is
// at rest, until `done` holds, nothing sleeps on the clock at rest, `limit` of clock
// time has passed or `moves` moves were made (the last move may pass the limit: it goes
// to the deadline, whatever it is).
inline void drive_clock(kuvo_common::runtime::ManualClock& clock, const std::function<bool()>& done,
                        kuvo_common::runtime::Clock::Duration limit = std::chrono::hours(24),
                        int moves = 1000) {
  const auto end = clock.now() + limit;
  for (int move = 0; move < moves && !done() && clock.now() < end; ++move) {
    if (!wait_at_rest(clock, done) || done()) return;
    const auto next = clock.next_deadline();
    if (!next) return;
    clock.advance(std::max<kuvo_common::runtime::Clock::Duration>(*next - clock.now(), {}));
  }
}

}  // namespace kuvo_test
