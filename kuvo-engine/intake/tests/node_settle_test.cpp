/*
 * Tests the timed part of settling: start_node_resolution runs the lookup as a job on the runtime,
 * and settle_node_addresses waits for it up to 800 ms before turning to remembered addresses. A
 * manual clock drives the wait, and a lookup held on a promise plays the silent resolver, so the
 * timeout is checked to the millisecond without real delays. The order is to start the settling,
 * wait until it sleeps on the clock, then advance.
 */
#include "kuvo-engine/intake/node_settle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "kuvo-common/log_capture.h"
#include "kuvo-common/runtime/runtime.h"
#include "kuvo-engine/intake/tests/ip_text.h"
#include "kuvo-engine/intake/tests/temp_dir.h"

namespace kuvoengine {
namespace {

using kuvo_common::IpAddr;
using kuvo_common::runtime::ManualClock;
using kuvo_common::runtime::Runtime;
using namespace std::chrono_literals;

using testing_support::ip;

// A lookup that blocks until released, as a system resolver that gets no answer does.
struct HeldLookup {
  std::promise<void> release;
  // Initialized from release, so it must stay declared after it. Being shared, it can be copied
  // into every lookup made here.
  std::shared_future<void> released = release.get_future().share();
  std::shared_ptr<std::atomic<int>> looked_up = std::make_shared<std::atomic<int>>(0);

  AddressLookup lookup(std::vector<IpAddr> answer) {
    // Captures copies instead of this, so a job still running holds nothing that belongs to the
    // HeldLookup object.
    return [released = released, looked_up = looked_up, answer](const std::string&) {
      released.wait();
      // Counted after the wait: zero means no lookup has got past the hold yet.
      ++*looked_up;
      return answer;
    };
  }
};

struct SettleOnClock : testing::Test {
  std::unique_ptr<Runtime> runtime = std::move(Runtime::create(2).value());
  ManualClock clock;
  testing_support::TempDir dir;
  std::filesystem::path node_file = dir / "vpn_cache.nodes";
  kuvo_common::LogCapture log;

  // Blocks until the settling has put its deadline on the manual clock. Advancing earlier would
  // set the deadline from the later time, and the advance meant to end the wait would fall short.
  void wait_for_sleeper() {
    while (clock.sleepers() == 0) std::this_thread::sleep_for(1ms);
  }
};

TEST_F(SettleOnClock, ASilentResolverIsGivenUpAfterExactlyTheWaitAndRememberedAddressesServe) {
  testing_support::write_file(node_file, "a.example 192.0.2.100");
  HeldLookup held;
  auto resolution = start_node_resolution(runtime->executor(), {"a.example"}, held.lookup({ip("192.0.2.1")}));
  auto settle = runtime->spawn(settle_node_addresses(resolution, {"a.example"}, node_file, clock));

  wait_for_sleeper();
  // One millisecond short of the 800, so the sleeper must still be there; the next advance
  // completes the wait.
  clock.advance(799ms);
  EXPECT_EQ(clock.sleepers(), 1u) << "gave up before the wait was over";
  clock.advance(1ms);

  const auto settled = runtime->block_on(settle.join());
  // Two layers: the outer one says whether the task ran to its end, the inner one is the result of
  // the settling.
  ASSERT_TRUE(settled && *settled);
  EXPECT_EQ(**settled, (NodeAddressMap{{"a.example", ip("192.0.2.100")}}));
  EXPECT_THAT(log.messages(), testing::ElementsAre("системный резолвер молчит — берём запомненные адреса",
                                                   "нода «a.example» — запомненный адрес 192.0.2.100"));
  EXPECT_EQ(*held.looked_up, 0) << "the settle waited for the lookup";
  // Must come before shutdown, which waits for the held job and would otherwise never return.
  held.release.set_value();
  runtime->shutdown();  // waits for the lookup, whose late answer goes nowhere
  EXPECT_EQ(*held.looked_up, 1);
  EXPECT_EQ(testing_support::read_file(node_file), "a.example 192.0.2.100");
}

TEST_F(SettleOnClock, AnswersInTimeNeedNoClockAndFailuresOfTheLookupAreReported) {
  auto resolution = start_node_resolution(runtime->executor(), {"a.example"}, [](const std::string&) {
    return std::vector<IpAddr>{ip("192.0.2.1")};
  });
  // The manual clock is never advanced, so this returns only because the answer itself ends the
  // wait.
  const auto fresh = runtime->block_on(settle_node_addresses(resolution, {"a.example"}, node_file, clock));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, (NodeAddressMap{{"a.example", ip("192.0.2.1")}}));
  EXPECT_EQ(testing_support::read_file(node_file), "a.example 192.0.2.1");

  // An exception thrown on the job's thread must arrive as an ordinary failure that carries its
  // text.
  auto broken = start_node_resolution(
      runtime->executor(), {"b.example"},
      [](const std::string&) -> std::vector<IpAddr> { throw std::runtime_error("нет памяти"); });
  const auto failed = runtime->block_on(settle_node_addresses(broken, {"b.example"}, std::nullopt, clock));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (IntakeError{IntakeErrorKind::Create, "разрешение имён: нет памяти"}));
}

TEST_F(SettleOnClock, TheWaitCountsFromTheCallNotFromTheStartOfTheLookup) {
  HeldLookup held;
  auto resolution = start_node_resolution(runtime->executor(), {"a.example"}, held.lookup({}));
  clock.advance(5s);  // the interface took long to make; the lookup still runs
  auto settle = runtime->spawn(settle_node_addresses(resolution, {"a.example"}, std::nullopt, clock));
  wait_for_sleeper();
  // The clock stands at 5 s after its start, so the deadline is at 5.8 s. Counted from the start
  // of the lookup it would have passed already, and the lookup would get no time at all.
  EXPECT_EQ(clock.next_deadline(), clock.now() + 800ms);
  clock.advance(800ms);
  const auto settled = runtime->block_on(settle.join());
  ASSERT_TRUE(settled);
  ASSERT_FALSE(*settled);
  EXPECT_EQ(settled->error().text, "имя ноды «a.example» не разрешилось");
  held.release.set_value();
}

// The lookup outlives its task: after the wait has given up and the task is gone, the
// blocking job still runs through every name on state of its own.
TEST_F(SettleOnClock, ALookupLeftBehindRunsToItsEndAfterItsTaskIsGone) {
  HeldLookup held;
  {
    auto resolution = start_node_resolution(runtime->executor(), {"a.example", "b.example"},
                                            held.lookup({ip("192.0.2.1")}));
    auto settle =
        runtime->spawn(settle_node_addresses(resolution, {"a.example", "b.example"}, std::nullopt, clock));
    wait_for_sleeper();
    clock.advance(800ms);
    const auto settled = runtime->block_on(settle.join());
    ASSERT_TRUE(settled);
    // Neither an answer nor a node file is at hand, so settling fails.
    EXPECT_FALSE(*settled);
    while (!resolution.is_finished()) std::this_thread::sleep_for(1ms);
  }
  held.release.set_value();
  runtime->shutdown();
  // Both names were looked up after the release, by a job whose resolution object was already
  // destroyed.
  EXPECT_EQ(*held.looked_up, 2);
}

}  // namespace
}  // namespace kuvoengine
