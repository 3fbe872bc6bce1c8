// The direct connection race on a manual clock, with stand-in dials: which addresses
// are tried, when, and what the race gives back.
#include "kuvo-transport/direct_race.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <map>
#include <stdexcept>

#include "kuvo-common/runtime/clock.h"

namespace kuvo_transport {
namespace {

using kuvo_common::EngineError;
using kuvo_common::EngineResult;
using kuvo_common::IoError;
using kuvo_common::IpAddr;
using kuvo_common::SocketAddr;
using Ms = std::chrono::milliseconds;
using namespace std::chrono_literals;

SocketAddr v4(std::uint8_t last, std::uint16_t port = 443) { return {IpAddr::v4(10, 0, 0, last), port}; }
// The braces set the first four bytes and leave the rest zero, so only the last byte varies: v6(2)
// is 2001:db8::2.
SocketAddr v6(std::uint8_t last, std::uint16_t port = 443) {
  std::array<std::uint8_t, 16> bytes{0x20, 0x01, 0x0d, 0xb8};
  bytes[15] = last;
  return {IpAddr::v6(bytes), port};
}

enum class Outcome { Connect, Refuse, Silent, Throw };
// What one address does when dialled. `delay` counts for every outcome except Silent, which has
// its own long wait in run_dial().
struct Script {
  Ms delay{0};
  Outcome outcome = Outcome::Silent;
};

// Stand-in dials and lookup, on one io_context stepped by the test and a manual clock.
class Bench {
 public:
  asio::io_context context{1};
  kuvo_common::runtime::ManualClock clock;
  std::map<SocketAddr, Script> scripts;  // unlisted addresses never answer
  // Left empty, the lookup succeeds with no addresses; holding an error, it makes the lookup fail
  // with that error.
  std::optional<EngineResult<std::vector<IpAddr>>> answer;

  struct Dialled {
    SocketAddr address;
    Ms at;
    friend bool operator==(const Dialled&, const Dialled&) = default;
  };
  std::vector<Dialled> dialled;
  std::vector<Ms> lookups;
  // Goes up when run_dial() starts and down when its frame is left, so it also falls for a dial
  // that throws or is cancelled.
  int live = 0;  // dials still running

  // The callable holds a plain pointer to the bench, so the bench must outlive the race that uses
  // it.
  DirectDial dial() {
    return [this](SocketAddr address) { return run_dial(address); };
  }
  CandidateLookup lookup() {
    return [this](std::string_view) { return run_lookup(); };
  }

  // Counts from start(), which sets t0_. A test that calls race() directly has no such zero point
  // and checks only the number of dials.
  Ms elapsed() const { return std::chrono::duration_cast<Ms>(clock.now() - t0_); }

  // Runs whatever is ready without moving the clock. A poll that runs out of work leaves the
  // context stopped, and it would run nothing more without the restart before each round.
  void settle() {
    for (int i = 0; i < 16; ++i) {
      context.restart();
      context.poll();
    }
  }
  // Moves the clock from deadline to deadline until `f` is ready.
  template <class T>
  void run_until(const std::future<T>& f) {
    settle();
    while (f.wait_for(0s) != std::future_status::ready) {
      // Jumping exactly to the next deadline, never past it, keeps the recorded times exact: a 5
      // ms lookup begun at 400 ms ends at 405 ms.
      const auto next = clock.next_deadline();
      ASSERT_TRUE(next) << "nothing left to wait for";
      clock.advance(*next - clock.now());
      settle();
    }
  }

  // co_spawn wants a default-constructible value.
  using RaceOutcome = std::optional<EngineResult<DirectRaceWinner>>;
  // The plan is taken by value so that it lives in the coroutine's frame; the body first runs when
  // the context is polled, after start() has returned.
  asio::awaitable<RaceOutcome> race(DirectRacePlan plan) {
    co_return co_await race_direct(std::move(plan), lookup(), clock, dial());
  }
  std::future<RaceOutcome> start(DirectRacePlan plan) {
    t0_ = clock.now();
    return asio::co_spawn(context, race(std::move(plan)), asio::use_future);
  }

 private:
  asio::awaitable<EngineResult<asio::ip::tcp::socket>> run_dial(SocketAddr address) {
    // Logged before the wait, so the time is when the attempt began, not when it ended.
    dialled.push_back({address, elapsed()});
    ++live;
    // A destructor does the counting down because a cancelled dial never reaches the code after
    // its wait; unwinding or destroying the frame still runs it.
    struct Done {
      int& n;
      ~Done() { --n; }
    } done{live};
    const auto it = scripts.find(address);
    const Script script = it == scripts.end() ? Script{} : it->second;
    // A silent dial sleeps for an hour, far beyond the 10 s at which the silent cases end, so in
    // these tests it ends by cancellation.
    co_await clock.sleep_for(script.outcome == Outcome::Silent ? Ms(3'600'000) : script.delay);
    switch (script.outcome) {
      // The socket is never opened; the tests tell the winner by its address alone.
      case Outcome::Connect: co_return asio::ip::tcp::socket(context);
      case Outcome::Throw: throw std::runtime_error("broken dial");
      default: break;
    }
    co_return std::unexpected(EngineError::io(IoError::from_errno(ECONNREFUSED)));
  }

  asio::awaitable<EngineResult<std::vector<IpAddr>>> run_lookup() {
    lookups.push_back(elapsed());
    // The 5 ms make the lookup visible in the schedule: asked at 400 ms, it lets the next dial
    // start at 405 ms.
    co_await clock.sleep_for(5ms);
    co_return answer.value_or(std::vector<IpAddr>{});
  }

  kuvo_common::runtime::Clock::Instant t0_;
};

const std::string kRefused =
    kuvo_common::fmt_engine_error(EngineError::io(IoError::from_errno(ECONNREFUSED)));
const std::string kTimeoutText = "вышло время: прямой выход: адрес не отвечает";

TEST(DirectRace, Schedules) {
  struct Case {
    const char* what;
    DirectRacePlan plan;
    std::map<SocketAddr, Script> scripts;
    std::optional<EngineResult<std::vector<IpAddr>>> answer;
    std::vector<Bench::Dialled> dialled;
    std::size_t lookups;
    // Set, the race must succeed with this address; empty, it must fail with the text in `error`.
    std::optional<SocketAddr> winner;  // else the error text
    std::string error;
    Ms ended;
  };
  // Two waits shape the times: 400 ms between attempts and 10 s for the whole race. With the
  // duplicates, v6(1) starts at 0, v6(2) at 400 and v6(3) at 800 ms, and the last connects after
  // 10 ms, hence 810. Where a name is given, its addresses replace the listed candidates: v4(9) is
  // never dialled, v4(1) is the primary itself, v6(2) is of the other family, and v4(2) is left,
  // on the plan's port 8443.
  const std::vector<Case> cases = {
      {"primary connects within the stagger: no lookup",
       {v4(1), {}, "example.com", 443},
       {{v4(1), {100ms, Outcome::Connect}}},
       std::vector<IpAddr>{v4(2).ip},
       {{v4(1), 0ms}},
       0,
       v4(1),
       "",
       100ms},
      {"refused primary without candidates fails at once",
       {v4(1), {}, std::nullopt, 443},
       {{v4(1), {0ms, Outcome::Refuse}}},
       std::nullopt,
       {{v4(1), 0ms}},
       0,
       std::nullopt,
       kRefused,
       0ms},
      {"silent primary and three silent candidates: 400 ms apart, then the limit",
       {v4(1), {v4(2), v4(3), v4(4)}, std::nullopt, 443},
       {},
       std::nullopt,
       {{v4(1), 0ms}, {v4(2), 400ms}, {v4(3), 800ms}, {v4(4), 1200ms}},
       0,
       std::nullopt,
       kTimeoutText,
       10'000ms},
      {"name gives only the other address of the primary's family",
       {v4(1, 8443), {v4(9)}, "example.com", 8443},
       {},
       std::vector<IpAddr>{v4(1).ip, v6(2).ip, v4(2).ip},
       {{v4(1, 8443), 0ms}, {v4(2, 8443), 405ms}},
       1,
       std::nullopt,
       kTimeoutText,
       10'000ms},
      {"a candidate listed twice, and the primary among them, is tried once",
       {v6(1), {v6(1), v6(2), v6(2), v6(3)}, std::nullopt, 443},
       {{v6(3), {10ms, Outcome::Connect}}},
       std::nullopt,
       {{v6(1), 0ms}, {v6(2), 400ms}, {v6(3), 800ms}},
       0,
       v6(3),
       "",
       810ms},
      {"a failure brings the next candidate at once",
       {v4(1), {v4(2)}, std::nullopt, 443},
       {{v4(1), {50ms, Outcome::Refuse}}, {v4(2), {30ms, Outcome::Connect}}},
       std::nullopt,
       {{v4(1), 0ms}, {v4(2), 50ms}},
       0,
       v4(2),
       "",
       80ms},
      {"every attempt fails: the last error",
       {v4(1), {v4(2)}, std::nullopt, 443},
       {{v4(1), {100ms, Outcome::Refuse}}, {v4(2), {10ms, Outcome::Refuse}}},
       std::nullopt,
       {{v4(1), 0ms}, {v4(2), 100ms}},
       0,
       std::nullopt,
       kRefused,
       110ms},
      {"a name that does not resolve adds nothing",
       {v4(1), {}, "nowhere.example", 443},
       {{v4(1), {700ms, Outcome::Refuse}}},
       EngineResult<std::vector<IpAddr>>(std::unexpected(EngineError::resolve("nowhere.example"))),
       {{v4(1), 0ms}},
       1,
       std::nullopt,
       kRefused,
       700ms},
      {"an attempt that breaks records nothing: the stagger still arms the race",
       {v4(1), {}, std::nullopt, 443},
       {{v4(1), {20ms, Outcome::Throw}}},
       std::nullopt,
       {{v4(1), 0ms}},
       0,
       std::nullopt,
       std::string(kRaceNoAnswerText),
       400ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new bench for each case, so no clock reading, log or live dial carries over.
    Bench bench;
    bench.scripts = c.scripts;
    bench.answer = c.answer;
    auto race = bench.start(c.plan);
    bench.run_until(race);
    auto result = std::move(*race.get());
    EXPECT_EQ(bench.elapsed(), c.ended);
    EXPECT_EQ(bench.dialled, c.dialled);
    EXPECT_EQ(bench.lookups.size(), c.lookups);
    if (c.winner) {
      ASSERT_TRUE(result) << kuvo_common::fmt_engine_error(result.error());
      EXPECT_EQ(result->address, *c.winner);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(kuvo_common::fmt_engine_error(result.error()), c.error);
    }
    // Attempts that lost are unwound by handlers on the context, so they get a chance to run
    // before the count is read.
    bench.settle();
    EXPECT_EQ(bench.live, 0) << "an attempt outlived the race";
  }
}

// Schedules compares formatted text only; this compares the error value itself, whose message
// lacks the prefix that formatting puts in front.
TEST(DirectRace, TimeoutIsOfKindTimeout) {
  Bench bench;
  auto race = bench.start({v4(1), {}, std::nullopt, 443});
  bench.run_until(race);
  const auto result = *race.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), EngineError::timeout("прямой выход: адрес не отвечает"));
}

TEST(DirectRace, DroppedRaceLeavesNoAttemptBehind) {
  Bench bench;
  asio::cancellation_signal stop;
  // Spawned here rather than through start(), because the cancellation slot has to be bound to the
  // completion token.
  auto race = asio::co_spawn(bench.context, bench.race({v4(1), {v4(2), v4(3)}, std::nullopt, 443}),
                             asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  // The first settle dials v4(1); each 400 ms step makes one more attempt due, and the settle
  // after it dials. Two steps and the final settle thus give three dials, all silent and still
  // running.
  for (int i = 0; i < 2; ++i) {
    bench.settle();
    bench.clock.advance(400ms);
  }
  bench.settle();
  ASSERT_EQ(bench.dialled.size(), 3u);
  EXPECT_EQ(bench.live, 3);
  stop.emit(asio::cancellation_type::terminal);
  bench.settle();
  EXPECT_EQ(bench.live, 0);
  // The cancelled race ends by an exception, which the future stores and get() rethrows.
  EXPECT_THROW(race.get(), std::exception);
}

}  // namespace
}  // namespace kuvo_transport
