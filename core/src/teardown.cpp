#include "core/src/teardown.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/src/log/service_log.h"
#include "core/src/vpn/vpn_worker.h"

namespace kuvocore {

namespace {

constexpr auto kTeardownLimit = std::chrono::seconds(5);
// The events raised up to the end (the last state above all) get this much of their
// own even when the tunnel took the whole limit: the client learns how the service ended.
constexpr auto kLastEventsLimit = std::chrono::seconds(1);

struct Completion {
  std::mutex lock;
  std::condition_variable signal;
  bool ended = false;  // the teardown thread is gone
  bool done = false;   // and it said the tunnel is down
};

void wake_memory_trim(CoreState& core) {
  {
    const std::lock_guard hold(core.trim_lock);
    core.trim_woken = true;
  }
  core.trim_signal.notify_all();
}

// Says "ended" however the thread leaves, so that the waiter never waits on a thread
// that is gone.
void teardown_thread(std::shared_ptr<VpnService> vpn, std::shared_ptr<Completion> completion) {
  struct EndMark {
    Completion& completion;
    bool done = false;
    ~EndMark() {
      {
        const std::lock_guard hold(completion.lock);
        completion.ended = true;
        completion.done = done;
      }
      completion.signal.notify_all();
    }
  } mark{*completion};
  try {
    stop_order(vpn);
    mark.done = true;
  } catch (...) {
    // Reported by the waiter as a teardown that did not finish.
  }
}

void run_teardown(CoreState& core) {
  core.stop = true;
  wake_memory_trim(core);
  auto completion = std::make_shared<Completion>();
  std::thread(teardown_thread, core.vpn, completion).detach();
  const auto deadline = core.clock->now() + kTeardownLimit;
  bool done = false;
  {
    std::unique_lock hold(completion->lock);
    core.clock->wait_until(hold, completion->signal, deadline, [&] { return completion->ended; });
    done = completion->done;
  }
  if (!done) log_teardown_timeout();
  {
    // A request read before the end (the shutdown itself, often) still gets its reply
    // when it comes within the same limit.
    std::unique_lock hold(core.requests_lock);
    core.clock->wait_until(hold, core.requests_signal, deadline,
                           [&] { return core.requests_in_flight == 0; });
  }
  // Lines are written unbuffered, but events go through their own writer thread.
  if (core.event_backlog)
    core.event_backlog->wait_written(*core.clock, std::max(deadline, core.clock->now() + kLastEventsLimit));
  core.exit_process(0);
}

}  // namespace

void teardown(std::shared_ptr<CoreState> core) {
  std::call_once(core->teardown_guard, [&] { run_teardown(*core); });
}

}  // namespace kuvocore
