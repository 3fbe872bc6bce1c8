// The staggered race of the network exchange, on a manual clock with stand-in servers.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <deque>
#include <map>
#include <string>

#include "kuvo-common/log_capture.h"
#include "kuvo-net/dns/failure_log.h"
#include "kuvo-net/dns/network_exchange.h"
#include "kuvo-net/dns/tests/manual_runner.h"
#include "kuvo-net/dns/tests/wire.h"
#include "kuvo-net/dns/texts.h"

namespace kuvo_net::dns {
namespace {

using kuvo_common::EngineError;
using kuvo_common::EngineErrorKind;
using kuvo_common::EngineResult;
using kuvo_common::IpAddr;
using kuvo_common::SocketAddr;
using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// The last octet is what a reply carries back as its extra byte, so server(2) can be recognised
// later by answered_by() returning 2.
SocketAddr server(std::uint8_t last) { return SocketAddr{IpAddr::v4(10, 0, 0, last), 53}; }

// Good and Weak both yield an answer and differ only in the flag passed along with it. Error
// yields a failure, and Silent never yields anything within the time a test runs.
enum class Outcome { Good, Weak, Error, Silent };
struct Step {
  Ms delay;
  Outcome outcome;
};

// Stand-in servers: each call takes the next step of that server's script (the last
// step repeats), answers after its delay, and records when it was asked.
class Servers {
 public:
  explicit Servers(testing::ManualRunner& run) : run_(run) {}

  // Replaces the server's whole script, so steps left over from an earlier exchange are lost.
  void script(SocketAddr s, std::deque<Step> steps) { scripts_[s] = std::move(steps); }
  // The returned function captures this, so the Servers object has to outlive every
  // NetworkResolvers built with it.
  ServerQueryFn fn() {
    return [this](SocketAddr s, std::shared_ptr<const Bytes> q, bool strict) {
      return answer(s, std::move(q), strict);
    };
  }
  // Makes now the zero point for Asked::at and forgets earlier calls. Script positions and the
  // recorded queries are kept, so a second exchange continues each script where the first one left
  // it.
  void mark_start() {
    t0_ = run_.clock->now();
    asked.clear();
  }

  struct Asked {
    SocketAddr server;
    Ms at;
    bool strict;
  };
  // Calls in the order they began since the last mark_start(). After two exchanges through the
  // fixture it describes the second one alone.
  std::vector<Asked> asked;
  // Grows over the fixture's whole life, unlike asked, so after a second exchange its indexes no
  // longer match those of asked.
  std::vector<Bytes> queries;
  int live = 0;  // calls still running

 private:
  asio::awaitable<EngineResult<ServerAnswer>> answer(SocketAddr s, std::shared_ptr<const Bytes> q,
                                                     bool strict) {
    // Recorded before the first suspension, so the time is when the question arrived and not when
    // the reply left. A server that stays silent or is cancelled is therefore still listed.
    asked.push_back({s, std::chrono::duration_cast<Ms>(run_.clock->now() - t0_), strict});
    queries.push_back(*q);
    ++live;
    // The count goes down in a destructor because a cancelled call never reaches its co_return.
    // Unwinding the coroutine frame still destroys this local, so live returns to 0 only when
    // every call has really ended.
    struct Done {
      int& n;
      ~Done() { --n; }
    } done{live};
    // An unscripted server gets an empty script here, and the next line turns that into silence.
    auto& steps = scripts_[s];
    // Taken by value because the pop below destroys the element that front() refers to, while the
    // step is still needed after the sleep.
    const Step step = steps.empty() ? Step{0ms, Outcome::Silent} : steps.front();
    // The last step stays in place and repeats. With {Silent, 10ms Good}, the first call is
    // silent, and the second and all later ones answer after 10 ms.
    if (steps.size() > 1) steps.pop_front();
    co_await run_.clock->sleep_for(step.delay);
    // The reply starts with the query's own bytes, so its identifier and question match what was
    // asked. The byte appended below is the only difference.
    Bytes reply = *q;
    reply.push_back(s.ip.data()[3]);  // who answered
    switch (step.outcome) {
      case Outcome::Good: co_return ServerAnswer{reply, false};
      case Outcome::Weak: co_return ServerAnswer{reply, true};
      case Outcome::Error: co_return std::unexpected(EngineError::other("refused " + s.to_string()));
      // 24 hours lies far beyond the 4 s deadline, so the exchange itself has to stop this task.
      // One that is left behind shows up in live.
      case Outcome::Silent: co_await run_.clock->sleep_for(24h);
    }
    co_return std::unexpected(EngineError::other("unreachable"));
  }

  testing::ManualRunner& run_;
  std::chrono::steady_clock::time_point t0_{};
  std::map<SocketAddr, std::deque<Step>> scripts_;
};

// Member order matters. Servers keeps a reference to run, and resolvers holds a function pointing
// into servers, so both are built after what they use and destroyed before it.
struct Fixture {
  testing::ManualRunner run;
  Servers servers{run};
  std::unique_ptr<NetworkResolvers> resolvers;
  Bytes query = testing::Wire::query(0x4242, "a.example", 1).bytes;

  // The resolvers get the same manual clock that the servers sleep on, so delays and deadlines are
  // measured on one timeline and the expected times are exact.
  void make(std::vector<SocketAddr> network, std::vector<SocketAddr> fallback) {
    resolvers =
        std::make_unique<NetworkResolvers>(std::move(network), std::move(fallback), run.clock, servers.fn());
  }
  // One exchange to its end: the result, who answered, and how long it took.
  struct Outcome {
    EngineResult<Bytes> result;
    Ms took;
  };
  // Runs one exchange alone, from a fresh time mark to its result. Tests that need overlapping or
  // cancelled exchanges start them directly instead, and then the at times have no useful zero
  // point.
  Outcome exchange() {
    const auto t0 = run.clock->now();
    servers.mark_start();
    auto f = run.start(exchange_network(*resolvers, query));
    run.run_until(f);
    EXPECT_TRUE(testing::ManualRunner::ready(f));
    // The time is read before settle(), so it covers the exchange alone and not the clean-up that
    // follows.
    Outcome out{f.get(), std::chrono::duration_cast<Ms>(run.clock->now() - t0)};
    // Stopped server tasks still need a turn to unwind. Checking live before this could count
    // tasks that are already on their way out.
    run.settle();
    EXPECT_EQ(servers.live, 0) << "server tasks left running after the exchange";
    return out;
  }
};

// Reads the byte that Servers::answer appended, so it suits only replies made there.
std::uint8_t answered_by(const Bytes& reply) { return reply.back(); }

TEST(NetworkExchange, StaggeredRace) {
  // Silent first server: the second is asked at 0.4 s and answers.
  {
    Fixture f;
    f.make({server(1), server(2)}, {server(9)});
    f.servers.script(server(1), {{0ms, Outcome::Silent}});
    f.servers.script(server(2), {{30ms, Outcome::Good}});
    // Server 1 holds the race until 400 ms, then server 2 needs 30 ms, which gives 430 ms. That is
    // before the fallbacks' turn at 1200 ms, so two calls are recorded and server 9 is not among
    // them.
    const auto out = f.exchange();
    ASSERT_TRUE(out.result) << kuvo_common::fmt_engine_error(out.result.error());
    EXPECT_EQ(answered_by(*out.result), 2);
    EXPECT_EQ(out.took, 430ms);
    ASSERT_EQ(f.servers.asked.size(), 2u);
    EXPECT_EQ(f.servers.asked[0].at, 0ms);
    EXPECT_EQ(f.servers.asked[1].at, 400ms);
    EXPECT_FALSE(f.servers.asked[1].strict);
    // The preference is an index into the network list, not an octet: 1 means server(2).
    EXPECT_EQ(f.resolvers->preferred(), 1u);
    EXPECT_EQ(f.servers.queries[0], f.query) << "the query goes out byte for byte";
  }
  // A weak first answer asks the others at once; with every other one failing, the
  // weak answer is the result.
  {
    Fixture f;
    f.make({server(1), server(2), server(3)}, {});
    f.servers.script(server(1), {{50ms, Outcome::Weak}});
    f.servers.script(server(2), {{10ms, Outcome::Error}});
    f.servers.script(server(3), {{20ms, Outcome::Error}});
    const auto out = f.exchange();
    ASSERT_TRUE(out.result);
    EXPECT_EQ(answered_by(*out.result), 1);
    // Servers 2 and 3 are asked at 50 ms and fail at 60 and 70 ms. Only after the last failure is
    // it certain that nothing better is coming, so the weak answer is returned at 70 ms.
    EXPECT_EQ(out.took, 70ms);
    ASSERT_EQ(f.servers.asked.size(), 3u);
    EXPECT_EQ(f.servers.asked[1].at, 50ms);
    EXPECT_EQ(f.servers.asked[2].at, 50ms);
    EXPECT_EQ(f.resolvers->preferred(), 0u) << "a weak answer moves nothing";
  }
  // A weak answer is dropped when a server is still waiting at the deadline.
  {
    Fixture f;
    f.make({server(1), server(2)}, {});
    f.servers.script(server(1), {{50ms, Outcome::Weak}});
    f.servers.script(server(2), {{0ms, Outcome::Silent}});
    // Server 2 is asked when the weak answer arrives and never settles the matter, so the exchange
    // waits out the full 4 s and reports a timeout instead of the weak answer.
    const auto out = f.exchange();
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error(), EngineError::timeout(text::kNetworkTimeout));
    EXPECT_EQ(out.took, 4000ms);
  }
  // Fallbacks join at 1.2 s, strictly judged; their answer leaves the preference alone.
  {
    Fixture f;
    f.make({server(1), server(2)}, {server(8), server(9)});
    f.servers.script(server(1), {{0ms, Outcome::Silent}});
    f.servers.script(server(2), {{0ms, Outcome::Silent}});
    f.servers.script(server(8), {{0ms, Outcome::Silent}});
    f.servers.script(server(9), {{100ms, Outcome::Good}});
    const auto out = f.exchange();
    ASSERT_TRUE(out.result);
    EXPECT_EQ(answered_by(*out.result), 9);
    // Server 9 needs 100 ms, so a total of 1300 ms means it was asked at 1200 ms together with
    // server 8, not after waiting for it.
    EXPECT_EQ(out.took, 1300ms);
    ASSERT_EQ(f.servers.asked.size(), 4u);
    EXPECT_EQ(f.servers.asked[2].at, 1200ms);
    EXPECT_TRUE(f.servers.asked[2].strict);
    EXPECT_EQ(f.resolvers->preferred(), 0u);
  }
  // Every network server failing early brings the fallbacks in at once.
  {
    Fixture f;
    f.make({server(1), server(2)}, {server(9)});
    f.servers.script(server(1), {{10ms, Outcome::Error}});
    f.servers.script(server(2), {{20ms, Outcome::Error}});
    f.servers.script(server(9), {{5ms, Outcome::Good}});
    const auto out = f.exchange();
    ASSERT_TRUE(out.result);
    // Server 1 fails at 10 ms, server 2 is asked then and fails at 30 ms, and the fallback answers
    // 5 ms later: 10 + 20 + 5 = 35. Neither the 400 ms nor the 1200 ms wait applies once nobody is
    // left to wait for.
    EXPECT_EQ(out.took, 35ms);
  }
  // No network server: the fallbacks are asked at once.
  {
    Fixture f;
    f.make({}, {server(9)});
    f.servers.script(server(9), {{5ms, Outcome::Good}});
    const auto out = f.exchange();
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.took, 5ms);
  }
  // Nothing answers: the timeout at 4 s, every task stopped.
  {
    Fixture f;
    f.make({server(1), server(2)}, {server(9)});
    // No scripts are set, so all three servers are silent. Their tasks are still asleep at the
    // deadline, and exchange() checks that none survives it.
    const auto out = f.exchange();
    ASSERT_FALSE(out.result);
    EXPECT_EQ(kuvo_common::fmt_engine_error(out.result.error()), "вышло время: DNS: местный резолвер молчит");
    EXPECT_EQ(out.took, 4000ms);
    EXPECT_EQ(f.servers.asked.size(), 3u);
  }
}

// Only a good answer of a network server moves the preference: another server is made
// preferred first (not 0, where it starts), then a weak answer or a fallback's answer
// must leave it there.
TEST(NetworkExchange, WeakAndFallbackAnswersLeaveThePreferenceAlone) {
  {
    Fixture f;
    f.make({server(1), server(2), server(3)}, {});
    // Each script has one step per exchange. In the first, server 1 is silent and server 2 wins.
    // In the second, server 2 fails and server 1 gives the weak answer.
    f.servers.script(server(1), {{0ms, Outcome::Silent}, {20ms, Outcome::Weak}});
    f.servers.script(server(2), {{30ms, Outcome::Good}, {10ms, Outcome::Error}});
    f.servers.script(server(3), {{10ms, Outcome::Error}});
    ASSERT_TRUE(f.exchange().result);
    ASSERT_EQ(f.resolvers->preferred(), 1u);
    const auto out = f.exchange();
    ASSERT_TRUE(out.result);
    EXPECT_EQ(f.servers.asked.at(0).server, server(2)) << "the preferred server goes first";
    EXPECT_EQ(answered_by(*out.result), 1) << "the weak answer is all there is";
    EXPECT_EQ(f.resolvers->preferred(), 1u) << "a weak answer moves nothing";
  }
  {
    Fixture f;
    f.make({server(1), server(2)}, {server(9)});
    f.servers.script(server(1), {{0ms, Outcome::Silent}});
    // Server 2 answers once to become preferred and is silent afterwards. Server 1 repeats its
    // silence, so the second exchange can only be answered by the fallback.
    f.servers.script(server(2), {{30ms, Outcome::Good}, {0ms, Outcome::Silent}});
    f.servers.script(server(9), {{100ms, Outcome::Good}});
    ASSERT_TRUE(f.exchange().result);
    ASSERT_EQ(f.resolvers->preferred(), 1u);
    const auto out = f.exchange();
    ASSERT_TRUE(out.result);
    EXPECT_EQ(answered_by(*out.result), 9);
    EXPECT_EQ(f.resolvers->preferred(), 1u) << "a fallback's answer moves nothing";
  }
}

TEST(NetworkExchange, EndsWithoutAnAnswer) {
  // Every task failed: the last error; errors only from internal failures: none kept.
  Fixture f;
  f.make({server(1)}, {server(9)});
  f.servers.script(server(1), {{10ms, Outcome::Error}});
  f.servers.script(server(9), {{20ms, Outcome::Error}});
  const auto out = f.exchange();
  ASSERT_FALSE(out.result);
  // Server 1 fails at 10 ms, which brings in the fallback, and that fails 20 ms later. Its error
  // is the newest, so it is the one reported.
  EXPECT_EQ(out.result.error().detail(), "refused 10.0.0.9:53");

  Fixture empty;
  empty.make({}, {});
  auto r = empty.run.start(exchange_network(*empty.resolvers, empty.query));
  // Settling is enough because this failure needs no time to pass. Calling get() on a future that
  // is not ready would block the thread that has to run the work.
  empty.run.settle();
  EXPECT_EQ(r.get().error(), EngineError::resolve(text::kNoNetworkResolver));

  Fixture short_query;
  short_query.make({server(1)}, {});
  // One byte less than the 12-byte DNS header, the longest input that is still too short.
  const Bytes eleven(11, 0);
  auto s = short_query.run.start(exchange_network(*short_query.resolvers, eleven));
  short_query.run.settle();
  EXPECT_EQ(s.get().error(), EngineError::protocol(text::kQueryTooShort));
}

TEST(NetworkExchange, PreferredServerGoesFirst) {
  Fixture f;
  // Numbering from 0 makes each server's last octet equal its index, so preferred() can be
  // compared with it directly.
  f.make({server(0), server(1), server(2)}, {});
  // First exchange: only server 2 answers, so it becomes preferred.
  f.servers.script(server(0), {{0ms, Outcome::Silent}, {10ms, Outcome::Good}});
  f.servers.script(server(1), {{0ms, Outcome::Silent}});
  f.servers.script(server(2), {{10ms, Outcome::Good}, {0ms, Outcome::Silent}});
  ASSERT_TRUE(f.exchange().result);
  EXPECT_EQ(f.resolvers->preferred(), 2u);
  // Second exchange: servers 2, 0, 1 in that order; server 0 answers and is preferred next.
  const auto second = f.exchange();
  ASSERT_TRUE(second.result);
  // Server 0 answers 10 ms after being asked, yet server 1 was asked too. So at the end of the
  // first wait all remaining servers are asked together, in list order after the preferred one.
  ASSERT_EQ(f.servers.asked.size(), 3u);
  EXPECT_EQ(f.servers.asked[0].server, server(2));
  EXPECT_EQ(f.servers.asked[1].server, server(0));
  EXPECT_EQ(f.servers.asked[2].server, server(1));
  EXPECT_EQ(f.resolvers->preferred(), 0u);
  // The result is not needed. The call refreshes asked, whose first entry then shows who leads the
  // third exchange.
  f.exchange();
  EXPECT_EQ(f.servers.asked[0].server, server(0));
}

TEST(NetworkExchange, OwnQueryComingBackIsALoop) {
  kuvo_common::LogCapture log;
  Fixture f;
  f.make({server(1)}, {});
  f.servers.script(server(1), {{100ms, Outcome::Good}});
  auto first = f.run.start(exchange_network(*f.resolvers, f.query));
  // Lets the first exchange get under way before the others start. Its server takes 100 ms, so the
  // query is still pending when the same bytes arrive twice more.
  f.run.settle();
  auto second = f.run.start(exchange_network(*f.resolvers, f.query));
  auto third = f.run.start(exchange_network(*f.resolvers, f.query));
  f.run.run_until(second);
  f.run.run_until(third);
  EXPECT_EQ(second.get().error(), EngineError::resolve(text::kOwnQueryLooped));
  EXPECT_EQ(third.get().error(), EngineError::resolve(text::kOwnQueryLooped));
  // The refused copies must not disturb the original, which still gets its answer.
  f.run.run_until(first);
  ASSERT_TRUE(first.get());
  int warnings = 0;
  for (const auto& line : log.lines()) warnings += line.message == text::kLoopWarning;
  EXPECT_EQ(warnings, 1) << "one loop warning a second";

  // Once the first is answered the fingerprint is gone: the same bytes may go out again.
  auto again = f.run.start(exchange_network(*f.resolvers, f.query));
  f.run.run_until(again);
  const auto result = again.get();
  EXPECT_TRUE(result) << kuvo_common::fmt_engine_error(result.error());
}

TEST(NetworkExchange, DroppingTheExchangeStopsItsTasks) {
  Fixture f;
  f.make({server(1), server(2)}, {});
  asio::cancellation_signal cancel;
  // Spawned by hand because the test needs a cancellation slot tied to this one exchange.
  auto pending = asio::co_spawn(f.run.context, exchange_network(*f.resolvers, f.query),
                                asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // 500 ms is past the 400 ms wait, so both silent servers have been asked and are running when
  // the cancellation comes.
  f.run.advance_to(f.run.clock->now() + 500ms);
  EXPECT_EQ(f.servers.live, 2);
  cancel.emit(asio::cancellation_type::all);
  // The signal only requests the stop. The tasks unwind when the context runs again.
  f.run.settle();
  EXPECT_EQ(f.servers.live, 0);
  // The fingerprint went with it.
  f.servers.script(server(1), {{1ms, Outcome::Good}});
  auto again = f.run.start(exchange_network(*f.resolvers, f.query));
  f.run.run_until(again);
  EXPECT_TRUE(again.get());
}

TEST(FailureLogLimit, FiveLinesASecondThenTheSummary) {
  kuvo_common::LogCapture log;
  kuvo_common::runtime::ManualClock clock;
  FailureLogLimit limit;
  for (int i = 0; i < 7; ++i) limit.write(clock, "DNS: резолвер не ответил: " + std::to_string(i));
  clock.advance(1s);
  // The limit sees the clock only inside write(), so it is the first write of a later second that
  // reports the skipped lines, just before its own.
  limit.write(clock, "later");
  std::vector<std::string> expected;
  for (int i = 0; i < 5; ++i) expected.push_back("DNS: резолвер не ответил: " + std::to_string(i));
  expected.push_back("DNS: за секунду пропущено ещё 2 строк о сбоях резолверов (шторм запросов?)");
  expected.push_back("later");
  EXPECT_EQ(log.messages(), expected);
  const auto lines = log.lines();
  EXPECT_EQ(lines[5].level, kuvo_common::LogLevel::Warn);
  EXPECT_EQ(lines[0].level, kuvo_common::LogLevel::Info);
  EXPECT_EQ(lines[0].target, "kuvo_net::dns::transport");

  // A quiet second writes no summary.
  clock.advance(1s);
  // The second before this one held a single line and skipped none, so exactly one new line is
  // added.
  limit.write(clock, "quiet");
  EXPECT_EQ(log.messages().back(), "quiet");
  EXPECT_EQ(log.messages().size(), expected.size() + 1);
}

}  // namespace
}  // namespace kuvo_net::dns
