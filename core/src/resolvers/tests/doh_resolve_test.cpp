/*
 * Runs doh_resolve against scripted resolvers and a hand-driven clock, so its time limits are
 * checked to the millisecond without real waiting. ScriptedLookup holds the answers and the record
 * of calls, and lookup_of wires it into the NameLookup that the function takes. The tests follow a
 * lookup's path: both DoH forms at once, then the system resolver within the remaining budget,
 * then the cache. Lookups that are expected to block run through detached_async while the test
 * moves the clock.
 */
#include "core/src/resolvers/doh_resolve.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/src/tests/fixtures.h"

namespace kuvocore {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::detached_async;
using testing::kTestLimit;

// Scripted resolvers: each URL form and the system resolver answer from a table, and
// every call is counted. A URL with "silent" in its form never answers until released.
struct ScriptedLookup {
  // Guards the answers and the list of calls, since queries can run on several threads at once.
  std::mutex lock;
  std::map<std::string, std::string> doh;  // URL → answer
  std::string system;
  // Holds calls in the order they were made: DoH queries as their full URL, system ones as
  // "system:" plus the name.
  std::vector<std::string> asked;
  std::promise<void> release;
  // Shared, so one release frees every silent call. It must be declared after the promise it is
  // made from.
  std::shared_future<void> released = release.get_future().share();
  bool silent_doh = false;
  bool silent_system = false;
};

// Notes the call, then answers (after the release, when `silent` says so).
std::string scripted_answer(ScriptedLookup& script, std::string call, bool ScriptedLookup::*silent,
                            const std::function<std::string()>& answer) {
  bool wait = false;
  std::string got;
  {
    const std::lock_guard hold(script.lock);
    script.asked.push_back(std::move(call));
    wait = script.*silent;
    got = answer();
  }
  // The wait comes after the lock is dropped. Held through the wait, the lock would keep a second
  // silent call from being noted, and AsksBothResolversAtOnce would not see both.
  if (wait) script.released.wait();
  return got;
}

// The lookup and its cache share one clock, so a single advance moves both time limits and cache
// age. The callbacks hold the script by shared_ptr because a silent query can outlast the lookup
// that began it.
NameLookup lookup_of(const std::shared_ptr<ScriptedLookup>& script, std::shared_ptr<ManualWaitClock> clock) {
  return {.doh_query =
              [script](const std::string& url) {
                // A URL missing from the table gets an empty entry, which stands for a resolver
                // that found nothing. The answer is read under the lock that scripted_answer
                // holds.
                return scripted_answer(*script, url, &ScriptedLookup::silent_doh,
                                       [&] { return script->doh[url]; });
              },
          .system_resolve =
              [script](const std::string& name) {
                return scripted_answer(*script, "system:" + name, &ScriptedLookup::silent_system,
                                       [&] { return script->system; });
              },
          .clock = clock,
          .cache = std::make_shared<NameCache>(clock),
          .first_url = "https://one/resolve?name={}&type=A",
          .second_url = "https://two/dns-query?name={}&type=A"};
}

constexpr std::string_view kOne = "https://one/resolve?name=node.example&type=A";
constexpr std::string_view kTwo = "https://two/dns-query?name=node.example&type=A";

TEST(DohResolve, AnEmptyAnswerWaitsForTheOtherResolver) {
  auto clock = std::make_shared<ManualWaitClock>();
  auto script = std::make_shared<ScriptedLookup>();
  // The empty answer must not end the lookup, nor send it to the system resolver while the other
  // form has an address.
  script->doh = {{std::string(kOne), ""}, {std::string(kTwo), "203.0.113.9"}};
  EXPECT_EQ(doh_resolve("node.example", lookup_of(script, clock)), "203.0.113.9");
  const std::lock_guard hold(script->lock);
  EXPECT_EQ(std::count(script->asked.begin(), script->asked.end(), "system:node.example"), 0);
}

TEST(DohResolve, AsksBothResolversAtOnce) {
  auto clock = std::make_shared<ManualWaitClock>();
  auto script = std::make_shared<ScriptedLookup>();
  script->silent_doh = true;  // neither answers before both were asked
  script->doh = {{std::string(kOne), "203.0.113.1"}, {std::string(kTwo), "203.0.113.1"}};
  auto found =
      detached_async([lookup = lookup_of(script, clock)] { return doh_resolve("node.example", lookup); });
  // Both calls are noted while neither can return, so the second query cannot have waited for the
  // first one's answer.
  ASSERT_TRUE(testing::eventually([&] {
    const std::lock_guard hold(script->lock);
    return script->asked.size() == 2;
  }));
  script->release.set_value();
  ASSERT_EQ(found.wait_for(kTestLimit), std::future_status::ready);
  EXPECT_EQ(found.get(), "203.0.113.1");
}

TEST(DohResolve, SilentResolversLeaveTheRestOfTheBudgetToTheSystem) {
  auto clock = std::make_shared<ManualWaitClock>();
  auto script = std::make_shared<ScriptedLookup>();
  script->silent_doh = true;
  script->system = "203.0.113.5";
  auto found =
      detached_async([lookup = lookup_of(script, clock)] { return doh_resolve("node.example", lookup); });
  // The lookup must be waiting before the clock moves; otherwise its limit would be counted from
  // the later time and the advances below would fall short.
  clock->await_waiters(1);
  clock->advance(kDohWait - milliseconds(1));
  // A short real wait gives a lookup that ended 1 ms too early the chance to show itself.
  EXPECT_EQ(found.wait_for(milliseconds(50)), std::future_status::timeout);
  clock->advance(milliseconds(1));
  ASSERT_EQ(found.wait_for(kTestLimit), std::future_status::ready);
  EXPECT_EQ(found.get(), "203.0.113.5");
  // Frees the DoH queries still blocked after the lookup has returned without them.
  script->release.set_value();
}

TEST(DohResolve, TheSystemResolverGetsNoMoreThanFifteenSecondsInAll) {
  auto clock = std::make_shared<ManualWaitClock>();
  auto script = std::make_shared<ScriptedLookup>();
  script->silent_doh = true;
  script->silent_system = true;
  auto found =
      detached_async([lookup = lookup_of(script, clock)] { return doh_resolve("node.example", lookup); });
  clock->await_waiters(1);
  clock->advance(kDohWait);
  // The second wait is the one for the system resolver. It has to begin before the next advance,
  // so that it starts at kDohWait on the clock.
  clock->await_waits_begun(2);
  // The budget covers both stages: the system resolver gets what is left after kDohWait, and this
  // stops 1 ms short of that.
  clock->advance(kLookupBudget - kDohWait - milliseconds(1));
  EXPECT_EQ(found.wait_for(milliseconds(50)), std::future_status::timeout);
  clock->advance(milliseconds(1));
  ASSERT_EQ(found.wait_for(kTestLimit), std::future_status::ready);
  EXPECT_EQ(found.get(), "");
  script->release.set_value();
}

TEST(DohResolve, CachesFoundAddressesForSixHundredSeconds) {
  auto clock = std::make_shared<ManualWaitClock>();
  auto script = std::make_shared<ScriptedLookup>();
  // Only the first form has an address, so a fresh answer after expiry can come only from the
  // entry changed below.
  script->doh = {{std::string(kOne), "203.0.113.7"}};
  const auto lookup = lookup_of(script, clock);
  const auto asked = [&] {
    const std::lock_guard hold(script->lock);
    return script->asked.size();
  };
  EXPECT_EQ(doh_resolve("node.example", lookup), "203.0.113.7");
  // Both resolvers are asked at once; the first answer may return before the other
  // resolver's query is counted.
  for (int i = 0; i < 200 && asked() < 2; ++i) std::this_thread::sleep_for(milliseconds(10));
  const auto after_first = asked();
  // At 599 s the entry still serves and no new call is made. One second more makes 600, where it
  // has already expired.
  clock->advance(seconds(599));
  EXPECT_EQ(doh_resolve("node.example", lookup), "203.0.113.7");
  EXPECT_EQ(asked(), after_first);
  clock->advance(seconds(1));
  {
    // The lock is needed because a query from an earlier lookup may still be using the table.
    const std::lock_guard hold(script->lock);
    script->doh[std::string(kOne)] = "203.0.113.8";
  }
  EXPECT_EQ(doh_resolve("node.example", lookup), "203.0.113.8");
  // Only growth is checked, because the lookup may return before its second DoH query is noted.
  EXPECT_GT(asked(), after_first);
}

TEST(DohResolve, NeitherEmptyNorFakeAnswersAreCached) {
  auto clock = std::make_shared<ManualWaitClock>();
  auto script = std::make_shared<ScriptedLookup>();
  const auto lookup = lookup_of(script, clock);
  // The DoH table is empty, so each answer comes from the system resolver. One cache serves all
  // rounds, so an address wrongly kept in one would surface in the next.
  for (const std::string system : {"", "198.18.0.5", "198.19.255.1"}) {
    script->system = system;
    EXPECT_EQ(doh_resolve("node.example", lookup), "") << system;
    EXPECT_FALSE(lookup.cache->find("node.example")) << system;
  }
  script->system = "198.20.0.1";  // just past the fake range
  EXPECT_EQ(doh_resolve("node.example", lookup), "198.20.0.1");
  EXPECT_EQ(lookup.cache->find("node.example"), "198.20.0.1");
}

TEST(DohResolve, EncodesTheNameIntoBothForms) {
  auto clock = std::make_shared<ManualWaitClock>();
  auto script = std::make_shared<ScriptedLookup>();
  doh_resolve("a b", lookup_of(script, clock));
  const std::lock_guard hold(script->lock);
  // With both DoH answers empty, the system call comes last, so dropping the final entry leaves
  // the two URLs.
  std::vector<std::string> doh(script->asked.begin(), script->asked.end() - 1);
  // The two queries run at once and may be noted in either order.
  std::sort(doh.begin(), doh.end());
  EXPECT_EQ(doh, (std::vector<std::string>{"https://one/resolve?name=a%20b&type=A",
                                           "https://two/dns-query?name=a%20b&type=A"}));
  // The system resolver gets the name as given, without escaping.
  EXPECT_EQ(script->asked.back(), "system:a b");
}

TEST(DohResolve, DefaultFormsUseTheBuildsHosts) {
  // The form keeps its {} placeholder, which is filled with the encoded name at each lookup.
  EXPECT_EQ(default_doh_url(1), "https://doh1.kuvo.example/resolve?name={}&type=A");
  EXPECT_EQ(default_doh_url(2), "https://doh2.kuvo.example/dns-query?name={}&type=A");
}

}  // namespace
}  // namespace kuvocore
