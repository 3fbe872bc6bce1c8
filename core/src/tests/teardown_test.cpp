/*
 * Runs teardown() and memory_trim() with a gated tunnel and a manual clock, so that their limits
 * pass when a test moves the clock, not in real time. Passes at the gate decide whether the
 * tunnel's stop completes, and exit_process is replaced by a function that returns, so a test can
 * look at what was there when the process would have ended. A test that moves the clock first
 * waits until the code under test is waiting on it. The short real-time waits only show that
 * something has not ended yet.
 */
#include "core/src/teardown.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/src/background.h"
#include "core/src/rpc/events.h"
#include "core/src/rpc/output.h"
#include "core/src/tests/fixtures.h"

namespace kuvocore {
namespace {

using testing::CapturedStderr;
using testing::GatedTunnel;
using testing::RecordedEvents;

// A service whose tunnel steps need the given number of passes. The exit callback captures this
// object, so it must stay in place until every teardown started on it has returned.
struct Service {
  explicit Service(int passes) {
    auto tunnel = std::make_unique<GatedTunnel>(passes);
    // Only borrowed: the VPN service owns the tunnel, so the pointer is good while that service
    // lives.
    gate = tunnel.get();
    core = std::make_shared<CoreState>(testing::make_vpn(std::move(tunnel), events), clock);
    core->exit_process = [this](int status) {
      const std::lock_guard hold(lock);
      exits.push_back(status);
    };
  }
  std::vector<int> exit_statuses() {
    const std::lock_guard hold(lock);
    return exits;
  }

  std::shared_ptr<RecordedEvents> events = std::make_shared<RecordedEvents>();
  std::shared_ptr<ManualWaitClock> clock = std::make_shared<ManualWaitClock>();
  GatedTunnel* gate = nullptr;
  std::shared_ptr<CoreState> core;
  std::mutex lock;
  std::vector<int> exits;
};

TEST(Teardown, ATunnelThatComesDownInTimeEndsQuietly) {
  // The single pass is used up by the tunnel's stop.
  Service service(1);
  CapturedStderr log;
  teardown(service.core);
  log.restore();
  EXPECT_EQ(service.exit_statuses(), std::vector<int>{0});
  EXPECT_TRUE(service.core->stop);
  EXPECT_TRUE(service.core->trim_woken);
  for (const auto& line : log.lines()) EXPECT_FALSE(line.starts_with("[core]")) << line;
}

TEST(Teardown, ATunnelThatOutlastsFiveSecondsIsLeftBehind) {
  Service service(0);
  CapturedStderr log;
  auto ending = std::async(std::launch::async, [&] { teardown(service.core); });
  service.gate->await_arrivals(1);  // the disconnect is stuck in its stop
  // The deadline is read from the clock before this wait begins. Were the clock moved earlier, the
  // five seconds would count from the later time and the teardown would never end.
  service.clock->await_waiters(1);
  // One millisecond short of the limit the teardown must still wait; the next step makes it
  // exactly 5000 ms.
  service.clock->advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(ending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  service.clock->advance(std::chrono::milliseconds(1));
  ending.get();
  log.restore();
  EXPECT_EQ(service.exit_statuses(), std::vector<int>{0});
  EXPECT_EQ(log.lines().back(), "[core] демонтаж туннеля не уложился в 5с — выходим");
  service.gate->let_through(1);  // lets the stuck worker finish
}

TEST(Teardown, ASecondCallerWaitsForTheFirstAndNeverEndsTheProcessItself) {
  Service service(0);
  CapturedStderr log;
  auto first = std::async(std::launch::async, [&] { teardown(service.core); });
  // Once the stop is at the gate, the first caller is inside the once-only section, so the next
  // one is sure to come second.
  service.gate->await_arrivals(1);
  auto second = std::async(std::launch::async, [&] { teardown(service.core); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  service.gate->let_through(1);
  first.get();
  second.get();
  // A single status shows that the second caller ran no teardown of its own. It returned only
  // because the exit callback returns here.
  EXPECT_EQ(service.exit_statuses(), std::vector<int>{0});
}

TEST(Teardown, ARequestInFlightIsAnsweredWithinTheSameLimit) {
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered);
    Service service(1);
    service.core->requests_in_flight = 1;
    CapturedStderr log;
    auto ending = std::async(std::launch::async, [&] { teardown(service.core); });
    // The teardown's first wait is for the tunnel, its second for the request: once the
    // second has begun, the tunnel is down and the request is still out.
    service.clock->await_waits_begun(2);
    EXPECT_EQ(ending.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    if (answered) {
      {
        // The waiter checks the count under this lock, so the change cannot slip in between its
        // check and its sleep and leave it unwoken.
        const std::lock_guard hold(service.core->requests_lock);
        service.core->requests_in_flight = 0;
      }
      service.core->requests_signal.notify_all();
    } else {
      // Both waits share one deadline, and the clock has not moved during the first, so the full
      // five seconds are needed to reach it. Giving up on a request logs nothing, unlike giving up
      // on the tunnel.
      service.clock->advance(std::chrono::seconds(5));
    }
    ending.get();
    log.restore();
    EXPECT_EQ(service.exit_statuses(), std::vector<int>{0});
    for (const auto& line : log.lines()) EXPECT_FALSE(line.starts_with("[core]")) << line;
  }
}

// The last state event goes out through the event writer, which may still hold it when
// the tunnel is down: the process ends only once it is on the output.
TEST(Teardown, EndsOnlyAfterTheLastEventIsWritten) {
  // Shared with the threads below, which a failing test leaves behind.
  auto output = std::make_shared<testing::OutputPipe>();
  auto at_exit = std::make_shared<std::promise<std::vector<nlohmann::json>>>();
  auto taken = std::make_shared<std::promise<void>>();
  auto [sender, receiver] = make_event_channel();
  // Events go through the real queue here, not into a record; the one pass lets the tunnel's stop
  // finish.
  auto vpn = std::make_shared<VpnService>(queued_vpn_events(sender), std::make_unique<GatedTunnel>(1));
  auto core = std::make_shared<CoreState>(vpn, std::make_shared<ManualWaitClock>());
  core->output_fd = output->write_end();
  // Taken now because the receiver is moved into the writer thread below.
  core->event_backlog = receiver.backlog();
  auto written_at_exit = at_exit->get_future();
  // Reads the output at the moment of the exit, so an event written any later would be absent from
  // the result.
  core->exit_process = [at_exit, output](int) { at_exit->set_value(output->lines()); };

  // An event writer that stops with the event in hand until the test lets it write.
  std::promise<void> write;
  std::thread([core, receiver = std::move(receiver), taken, write = write.get_future()]() mutable {
    auto event = receiver.next();
    taken->set_value();
    write.wait();
    if (event) write_line(*core, *event);
    receiver.next();
  }).detach();

  CapturedStderr log;
  auto ending = testing::detached_async([core] {
    teardown(core);
    return true;
  });
  ASSERT_EQ(taken->get_future().wait_for(testing::kTestLimit), std::future_status::ready);
  // The manual clock stands still, so the teardown's limit for the last events cannot run out:
  // only the write below can bring the exit.
  EXPECT_EQ(written_at_exit.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  write.set_value();
  ASSERT_EQ(written_at_exit.wait_for(testing::kTestLimit), std::future_status::ready);
  log.restore();
  const nlohmann::json disconnected = {
      {"event", "state"}, {"msg", "✅ Настройки сети успешно восстановлены."}, {"state", "disconnected"}};
  EXPECT_EQ(written_at_exit.get(), std::vector<nlohmann::json>{disconnected});
  EXPECT_EQ(ending.wait_for(testing::kTestLimit), std::future_status::ready);
}

// Watches when the loop ends, not the trimming itself. The first period must leave it running;
// after stop is set without a wake-up, one more period must end it.
TEST(MemoryTrim, TrimsEverySixtySecondsUntilWokenOrStopped) {
  Service service(1);
  auto trimming = std::async(std::launch::async, memory_trim, service.core);
  service.clock->await_waiters(1);
  service.clock->advance(std::chrono::seconds(60));
  EXPECT_EQ(trimming.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  service.core->stop = true;
  service.clock->advance(std::chrono::seconds(60));
  trimming.get();

  // This clock is never moved and stop stays unset, so only the wake-up can end the loop.
  Service woken(1);
  auto waking = std::async(std::launch::async, memory_trim, woken.core);
  woken.clock->await_waiters(1);
  {
    const std::lock_guard hold(woken.core->trim_lock);
    woken.core->trim_woken = true;
  }
  woken.core->trim_signal.notify_all();
  waking.get();
}

}  // namespace
}  // namespace kuvocore
