#include "core/src/engine_run/engine_restore.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "core/src/engine_run/tests/engine_harness.h"

namespace kuvocore::testing {
namespace {

// A --restore that takes its time (it may run six system helpers of 5 s each) is
// waited for up to 30 s on the clock; one that takes longer is killed then.
TEST(EngineRestore, IsWaitedForUpToThirtySecondsThenKilled) {
  const struct {
    seconds on_the_clock;
    bool ends_by_itself;
  } cases[] = {{seconds(25), true}, {seconds(31), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.on_the_clock.count());
    EngineHarness harness;
    const auto hold = harness.dir / "restore-may-end";
    ::setenv("KUVO_FAKE_RESTORE_HOLD", hold.c_str(), 1);
    auto restoring = detached_async([env = harness.env] { return restore_names(*env); });
    ASSERT_TRUE(eventually([&] { return harness.records("restore").size() == 1; }));
    harness.clock->advance(c.on_the_clock);
    // From here the clock goes at the real pace, so that the wait's steps pass; a
    // limit shorter than the time gone by would kill the run now.
    harness.tick(milliseconds(1));
    std::this_thread::sleep_for(milliseconds(200));
    std::ofstream(hold).close();
    ASSERT_EQ(restoring.wait_for(kTestLimit), std::future_status::ready);
    ::unsetenv("KUVO_FAKE_RESTORE_HOLD");
    EXPECT_EQ(restoring.get(), RestoreOutcome::Ran);
    // The run has ended: an end it reached by itself is on record by now.
    EXPECT_EQ(harness.records("restore-end").size(), c.ends_by_itself ? 1u : 0u);
  }
}

}  // namespace
}  // namespace kuvocore::testing
