/*
 * Checks the child handle and the polling helper against real processes started with spawn(). The
 * polling tests pair a real child with a clock that moves only when waited on, so a limit of 5000
 * ms passes in about a hundred short sleeps and the recorded waits can be compared exactly. The
 * remaining tests cover the exit status and the cleanup on destruction.
 */
#include "kuvo-common/process/child.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "kuvo-common/process/spawn.h"

namespace kuvo_common {
namespace {

using std::chrono::milliseconds;

// Time moves only when a waiter waits; each wait also yields a millisecond of real time
// so that a real child gets to run.
class ManualClock final : public PollClock {
 public:
  TimePoint now() override { return now_; }
  bool wait_until(TimePoint deadline) override {
    waits.push_back(std::chrono::duration_cast<milliseconds>(deadline - now_));
    // The wait that reaches the count is still recorded, but time stays where it was, as when a
    // waiter is told to stop.
    if (stop_after && waits.size() >= *stop_after) return false;
    now_ = deadline;
    std::this_thread::sleep_for(milliseconds(1));
    return true;
  }

  std::vector<milliseconds> waits;
  std::optional<std::size_t> stop_after;

 private:
  TimePoint now_{};
};

// The environment stays empty and all three streams go to /dev/null, so programs are given by full
// path.
Child start(std::string program, std::vector<std::string> args) {
  SpawnRequest r;
  r.program = std::move(program);
  r.args = std::move(args);
  auto child = spawn(r);
  EXPECT_TRUE(child.has_value());
  return std::move(*child);
}

TEST(WaitForExit, GivesUpAtTheLimitInSteps) {
  ManualClock clock;
  Child child = start("/bin/sleep", {"60"});
  EXPECT_FALSE(wait_for_exit(child, clock, milliseconds(5000), milliseconds(50)));
  // 5000 ms in steps of 50 ms make 100 full waits; the poll after the last one finds the deadline
  // reached.
  EXPECT_EQ(clock.waits, std::vector<milliseconds>(100, milliseconds(50)));
  EXPECT_FALSE(child.reaped());

  kill_and_wait(child);
  EXPECT_TRUE(child.reaped());
}

TEST(WaitForExit, LastStepEndsAtTheLimit) {
  ManualClock clock;
  Child child = start("/bin/sleep", {"60"});
  EXPECT_FALSE(wait_for_exit(child, clock, milliseconds(130), milliseconds(50)));
  EXPECT_EQ(clock.waits, (std::vector<milliseconds>{milliseconds(50), milliseconds(50), milliseconds(30)}));
}

TEST(WaitForExit, EndsWhenTheClockIsStopped) {
  ManualClock clock;
  clock.stop_after = 3;
  Child child = start("/bin/sleep", {"60"});
  EXPECT_FALSE(wait_for_exit(child, clock, milliseconds(5000), milliseconds(25)));
  EXPECT_EQ(clock.waits.size(), 3u);
}

TEST(WaitForExit, SeesAChildThatEnded) {
  ManualClock clock;
  Child child = start("/bin/sh", {"-c", "exit 3"});
  ASSERT_TRUE(wait_for_exit(child, clock, std::chrono::seconds(60), milliseconds(20)));
  EXPECT_TRUE(child.reaped());
  // A reaped child is never asked again (its id may belong to someone else by now).
  EXPECT_FALSE(child.try_wait().has_value());
  // The refused query counts as ended, so the result is true even with no time left.
  EXPECT_TRUE(wait_for_exit(child, clock, milliseconds(0), milliseconds(20)));
}

TEST(Child, ReportsExitCodeAndKillingSignal) {
  Child exits = start("/bin/sh", {"-c", "exit 3"});
  auto status = exits.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code(), 3);
  EXPECT_EQ(status->signal(), std::nullopt);

  Child killed = start("/bin/sleep", {"60"});
  EXPECT_EQ(killed.try_wait().value(), std::nullopt);
  killed.kill();
  status = killed.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal(), SIGKILL);
}

TEST(Child, DroppedChildIsKilledAndReaped) {
  pid_t pid;
  {
    Child child = start("/bin/sleep", {"60"});
    pid = child.pid();
    Child moved = std::move(child);  // the moved-from handle owns nothing
  }
  // Signal 0 delivers nothing and only asks whether the id exists; a zombie would still count as
  // existing.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);  // not even a zombie is left
}

}  // namespace
}  // namespace kuvo_common
