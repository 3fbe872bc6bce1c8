/*
 * Checks the order and the deadline of the probe search, and the conditions under which
 * pin_resolver starts one. GatedProbes holds each probe back until the test gives its answer, and
 * a ManualWaitClock replaces real time for the deadline. The pin_resolver test uses probes that
 * answer at once, and counts the searches to tell a declined file from a search that found
 * nothing.
 */
#include "core/src/resolvers/upstream_search.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "core/src/tests/fixtures.h"
#include "tests/lib/temp_dir.h"

namespace kuvocore {
namespace {

using testing::CapturedStderr;
using testing::detached_async;
using testing::kTestLimit;

// The highest byte comes first in the text: 0x0a000001 is 10.0.0.1.
constexpr Ipv4 kFirst = 0x0a000001, kSecond = 0x0a000002, kThird = 0x0a000003;

// Probes whose answers the test hands out one by one.
struct GatedProbes {
  // Probe threads and the test thread both call gate(), so the map needs the lock.
  std::mutex lock;
  std::map<Ipv4, std::shared_ptr<std::promise<bool>>> gates;
  std::shared_ptr<std::promise<bool>> gate(Ipv4 a) {
    const std::lock_guard hold(lock);
    auto& g = gates[a];
    // Whoever asks first creates the gate, so an answer may be set before or after its probe
    // starts.
    if (!g) g = std::make_shared<std::promise<bool>>();
    return g;
  }
};

// The probe threads may outlive the test: they keep the gates alive.
Probe gated(const std::shared_ptr<GatedProbes>& probes) {
  // Blocks the probe thread until the test sets the value. A promise gives out its future once, so
  // each address can be probed only once per GatedProbes.
  return [probes](Ipv4 a) { return probes->gate(a)->get_future().get(); };
}

TEST(FirstAnswering, TakesAnswersInCandidateOrder) {
  auto clock = std::make_shared<ManualWaitClock>();
  auto probes = std::make_shared<GatedProbes>();
  auto found = detached_async([&] {
    return first_answering({kFirst, kSecond, kThird}, gated(probes), *clock);
  });
  probes->gate(kThird)->set_value(true);   // later in the list: not taken while the first is open
  probes->gate(kFirst)->set_value(false);  // a failure moves on
  // The third has succeeded and the first has failed, but the second is still open and holds the
  // search.
  EXPECT_EQ(found.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  probes->gate(kSecond)->set_value(true);
  ASSERT_EQ(found.wait_for(kTestLimit), std::future_status::ready);
  EXPECT_EQ(found.get(), "10.0.0.2");
}

TEST(FirstAnswering, GivesUpAtTheDeadline) {
  auto clock = std::make_shared<ManualWaitClock>();
  auto probes = std::make_shared<GatedProbes>();
  probes->gate(kSecond)->set_value(true);
  auto found = detached_async([&] { return first_answering({kFirst, kSecond}, gated(probes), *clock); });
  // The search must already be waiting, otherwise its deadline could be counted from the advanced
  // time and would not be reached.
  clock->await_waiters(1);
  // One millisecond short of the deadline the search must still be waiting.
  clock->advance(kProbeDeadline - std::chrono::milliseconds(1));
  EXPECT_EQ(found.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_EQ(found.wait_for(kTestLimit), std::future_status::ready);
  EXPECT_EQ(found.get(), "");  // the second answered, but only after the first, too late
  // Releases the probe thread that is still blocked on the first gate.
  probes->gate(kFirst)->set_value(true);
}

TEST(PinResolver, OnlyForALocalStubNotManagedByResolved) {
  kuvo_test::TempDir dir("kuvo-pin");
  const auto clock = std::make_shared<ManualWaitClock>();
  int searches = 0;
  const auto search_with = [&](bool answers) {
    return UpstreamSearch{.system_resolvers =
                              [&] {
                                ++searches;
                                return std::vector<ResolverAddress>{Ipv4(0x7f000035), Ipv4(kFirst)};
                              },
                          .probe = [answers](Ipv4) { return answers; },
                          .clock = clock};
  };
  const auto file = [&](std::string_view name, std::string_view text) {
    std::ofstream(dir / name) << text;
    return dir / name;
  };
  const auto stub = file("stub", "nameserver 127.0.0.53\n");
  CapturedStderr log;
  EXPECT_EQ(pin_resolver(stub, search_with(true)), "10.0.0.1");
  EXPECT_EQ(pin_resolver(stub, search_with(false)), "");
  EXPECT_EQ(searches, 2);
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          "[vpn] системный резолвер похож на локальную заглушку — direct-домены пойдут напрямую на 10.0.0.1",
          "[vpn] системный резолвер похож на локальную заглушку, но обходной DNS не найден — direct-домены "
          "пойдут через резолвер ОС"}));
  // The nameserver alone would pass for a stub; the systemd-resolved comment is what makes the
  // answer empty.
  EXPECT_EQ(pin_resolver(file("resolved", "# managed by man:systemd-resolved(8)\nnameserver 127.0.0.53\n"),
                         search_with(true)),
            "");
  // One server outside loopback is enough to decline.
  EXPECT_EQ(pin_resolver(file("mixed", "nameserver 127.0.0.53\nnameserver 10.0.0.9\n"), search_with(true)),
            "");
  // A file without nameservers does not count as a stub.
  EXPECT_EQ(pin_resolver(file("empty", "search lan\n"), search_with(true)), "");
  // Still two: the three declined files started no search and logged nothing.
  EXPECT_EQ(searches, 2);
  EXPECT_EQ(log.lines().size(), 2u);
}

}  // namespace
}  // namespace kuvocore
