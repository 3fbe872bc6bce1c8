// The naive connection pool and its keeper on a manual clock, with a fake connection
// maker in place of the real set-up.
#include "kuvo-transport/naive/pool.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kuvo-common/log_capture.h"
#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-common/runtime/notify.h"
#include "kuvo-common/runtime/runtime.h"
#include "kuvo-common/runtime/task.h"
#include "kuvo-transport/h2/tests/settings_then_silence.h"
#include "kuvo-transport/naive/keeper.h"
#include "kuvo-transport/naive/naive_stream.h"
#include "tests/lib/clock_at_rest.h"

namespace kuvo_transport::naive {
namespace {

namespace rt = kuvo_common::runtime;
using kuvo_common::EngineError;
using kuvo_common::EngineResult;
using kuvo_transport::testing::PeerH2;
using kuvo_transport::testing::SettingsThenSilence;
using namespace std::chrono_literals;

// Members are destroyed from the bottom up, so the fixture lets go of the client before the
// connections, the clock and the runtime that its work runs on.
struct PoolTest : ::testing::Test {
  std::unique_ptr<rt::Runtime> runtime = rt::Runtime::create(2).value();
  rt::ManualClock clock;
  rt::Clock::Instant t0 = clock.now();
  kuvo_common::LogCapture log;
  // Guards connections and made_at: the fake set-up changes them in coroutines on the runtime
  // while the test body reads them.
  std::mutex mutex;
  std::vector<H2Connection> connections;
  std::vector<std::chrono::milliseconds> made_at;  // every set-up's start
  // Read when a set-up's sleep ends, not when it starts, so a value put here applies to a set-up
  // already under way as well as to later ones.
  std::optional<EngineError> fail_with;
  rt::Clock::Duration setup_time = 100ms;
  std::shared_ptr<NaiveClient> client;

  PoolTest() {
    NaiveSettings settings;
    settings.node = {kuvo_common::IpAddr::v4(192, 0, 2, 1), 443};
    settings.random_seed = 0x1234567;
    // Both connect steps are empty because the last argument takes the place of the whole set-up.
    // It captures this, so no set-up may outlive the fixture.
    client = std::make_shared<NaiveClient>(settings, runtime->executor(), &clock, TlsConnect{}, TcpConnect{},
                                           [this](NaiveClient*) { return fake_setup(this); });
  }

  std::chrono::milliseconds elapsed() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - t0);
  }

  // The H2Connection half stays in connections for the fixture's lifetime, while the sender half
  // and a fresh state go to the caller. The state's false is via_cdn, and its activity is built on
  // the client's own last_receive().
  NaiveConnection fake_connection() {
    auto [conn, sender] = H2Connection::start(
        runtime->executor(), std::make_unique<SettingsThenSilence>(PeerH2::Silent), edge_h2_settings);
    std::lock_guard lock(mutex);
    connections.push_back(std::move(conn));
    auto state =
        std::make_shared<NaiveConnState>(std::make_shared<ConnActivity>(client->last_receive()), false);
    return NaiveConnection{std::move(sender), std::move(state)};
  }

  static asio::awaitable<EngineResult<NaiveConnection>> fake_setup(PoolTest* self) {
    {
      // The guard's block ends before the co_await: the coroutine may resume on another thread,
      // and a std::mutex must be unlocked by the thread that locked it. The start is noted before
      // the sleep, so made() also counts set-ups that are still running or will fail.
      std::lock_guard lock(self->mutex);
      self->made_at.push_back(self->elapsed());
    }
    co_await self->clock.sleep_for(self->setup_time);
    if (self->fail_with) co_return std::unexpected(*self->fail_with);
    co_return self->fake_connection();
  }

  // Fills the slot directly, with no set-up, so made() stays unchanged. The age (created) and the
  // idle time (last_used) are stamped from two different clock readings, which lets a test move
  // one without the other. The returned pointer is a second owner beside the slot's.
  std::shared_ptr<NaiveConnState> put(std::size_t index, std::uint16_t jitter = 0) {
    client->pool().slot(index).connection =
        PooledConnection{fake_connection(), clock.now(), clock.boottime_millis(), jitter};
    return client->pool().slot(index).connection->conn.state;
  }
  // Time passes while both slots' connections keep being used (so none idles out).
  void advance_in_use(rt::Clock::Duration d) {
    clock.advance(d);
    for (std::size_t i = 0; i < 2; ++i) {
      // Only last_used is renewed; created stays as it was, so the connection keeps ageing towards
      // its rotation.
      if (client->pool().slot(i).connection)
        client->pool().slot(i).connection->last_used = clock.boottime_millis();
    }
  }
  // One receive of 70000 bytes at the present clock time is what these tests use to make a
  // connection busy. The stamp matters: the mark is made for now, so call this right before the
  // step that should see it.
  void make_bulk(NaiveConnState& state) { state.activity->on_receive(70000, clock.stamp_millis()); }

  std::size_t made() {
    std::lock_guard lock(mutex);
    return made_at.size();
  }

  // Lets the tasks run, moving the clock whenever everything waits on it, until `done`
  // holds or `limit` of clock time has passed.
  void drive(const std::function<bool()>& done, rt::Clock::Duration limit = 120s) {
    kuvo_test::drive_clock(clock, done, limit);
  }

  // Nothing here moves the clock, so call it only when a slot holds a usable connection: a take
  // that had to wait for the fake set-up would sleep on the manual clock with nobody to wake it.
  EngineResult<PickedConnection> pick() {
    auto out = runtime->block_on(
        [](NaiveClient* c) -> asio::awaitable<std::optional<EngineResult<PickedConnection>>> {
          co_return co_await c->pool().take();
        }(client.get()));
    return std::move(*out);
  }
  // Matches the start only, since many messages end in a varying error text. It searches the whole
  // capture, so a message from an earlier step of the same test counts too.
  bool logged(std::string_view prefix) {
    for (const auto& message : log.messages()) {
      if (message.starts_with(prefix)) return true;
    }
    return false;
  }
};

TEST_F(PoolTest, IdleLimitCountsSuspendedTime) {
  put(0);
  // The limit is inclusive: at exactly 300000 ms since the last use the connection still counts,
  // at 300001 ms it does not. All of that time passes in suspend(), so a check against a clock
  // that stops during sleep would fail here.
  clock.suspend(300000ms);
  EXPECT_TRUE(client->pool().usable(*client->pool().slot(0).connection));
  clock.suspend(1ms);
  EXPECT_FALSE(client->pool().usable(*client->pool().slot(0).connection));
}

TEST_F(PoolTest, PendingProbeCountsUntilItsLimit) {
  struct Case {
    std::uint32_t rtt;
    bool via_cdn;
    std::chrono::milliseconds limit;
  };
  // The direct cases fit four times the round trip, kept between 400 and 1500 ms: 200 gives 800,
  // 50 would give 200 and is raised to 400, 1000 would give 4000 and is cut to 1500. A round trip
  // of 0, not measured yet, gets the upper bound, and a cdn connection gets 3000 ms despite its
  // 50.
  for (const Case& c : {Case{50, false, 400ms}, Case{200, false, 800ms}, Case{1000, false, 1500ms},
                        Case{0, false, 1500ms}, Case{50, true, 3000ms}}) {
    auto conn = fake_connection();
    // via_cdn is handed over at construction, so the state is rebuilt around the same activity;
    // the rtt must then be set through the new state.
    conn.state = std::make_shared<NaiveConnState>(conn.state->activity, c.via_cdn);
    conn.state->activity->rtt_ms = c.rtt;
    PooledConnection pooled{conn, clock.now(), clock.boottime_millis(), 0};
    conn.state->probe_requested_ms = clock.stamp_millis();
    clock.advance(c.limit - 1ms);
    EXPECT_TRUE(client->pool().usable(pooled)) << c.rtt;
    // The limit itself is already too late: usable one millisecond before it, unusable on it.
    clock.advance(1ms);
    EXPECT_FALSE(client->pool().usable(pooled)) << c.rtt;
    pooled.last_used = clock.boottime_millis();
  }
}

TEST_F(PoolTest, PlacementAlternatesAndPrefersQuietConnections) {
  auto first = put(0);
  auto second = put(1);
  EXPECT_EQ(pick()->slot, 0u);
  EXPECT_EQ(pick()->slot, 1u);
  // The slot examined first alternates with each pick, whatever the outcome. Picks three and four
  // start at 0 and 1: the third finds slot 0 busy and moves on to 1, the fourth takes 1 directly.
  // Picks five and six start at 0 and 1 again and, with both busy, stay where they start.
  make_bulk(*first);
  EXPECT_EQ(pick()->slot, 1u) << "a quiet slot beats a busy one";
  EXPECT_EQ(pick()->slot, 1u);
  make_bulk(*second);
  EXPECT_EQ(pick()->slot, 0u) << "when both are busy the first examined serves";
  EXPECT_EQ(pick()->slot, 1u);
  EXPECT_EQ(made(), 0u);
}

// A closed connection takes no new stream: placement passes it by while the other slot
// serves, and an open that finds only closed ones parks one and sets up a fresh one.
TEST_F(PoolTest, ClosedConnectionsAreNeverPlacedAgain) {
  auto first = put(0);
  auto second = put(1);
  first->closed = true;
  // Two picks, so that the alternating start falls once on the closed slot and once on the open
  // one.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(pick()->slot, 1u) << "pick " << i;
  second->closed = true;
  auto open = [](std::shared_ptr<NaiveClient> c) -> asio::awaitable<bool> {
    auto stream =
        co_await open_naive_stream(c, kuvo_common::TargetHost(kuvo_common::IpAddr::v4(192, 0, 2, 7)), 443);
    co_return stream.has_value();
  };
  // Spawned rather than run with block_on, because the new set-up sleeps 100 ms on the manual
  // clock and drive() has to move it.
  rt::Task<bool> opening = rt::spawn(runtime->executor(), open(client));
  drive([&] { return opening.is_finished(); });
  ASSERT_TRUE(opening.is_finished());
  auto joined = runtime->block_on(opening.join());
  EXPECT_TRUE(joined.has_value() && *joined) << "the open succeeds";
  ASSERT_EQ(made(), 1u);
  // 2 is no valid slot and means not found. The test does not fix which slot is renewed: it looks
  // for the state that is neither old one, then expects the old state of that same slot to be
  // parked.
  std::size_t fresh = 2;
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& state = client->pool().slot(i).connection->conn.state;
    if (state != first && state != second) fresh = i;
  }
  ASSERT_LT(fresh, 2u) << "a slot holds the new connection";
  EXPECT_FALSE(client->pool().slot(fresh).connection->conn.state->closed);
  ASSERT_EQ(client->pool().parked().size(), 1u);
  EXPECT_EQ(client->pool().parked()[0], fresh == 0 ? first : second);
}

// Each open copies the pooled connection's state into its stream; dropping the stream
// must give back exactly what it took, or the state is freed while its slot still holds it.
TEST_F(PoolTest, StreamsOnPooledConnectionsGiveTheirStateBack) {
  const std::shared_ptr<NaiveConnState> states[] = {put(0), put(1)};
  for (int i = 0; i < 6; ++i) {
    const bool opened = runtime->block_on([](std::shared_ptr<NaiveClient> c) -> asio::awaitable<bool> {
      // The stream is a local of the coroutine, so it is destroyed before block_on returns and its
      // share of the state is gone when the counts are read.
      auto stream =
          co_await open_naive_stream(c, kuvo_common::TargetHost(kuvo_common::IpAddr::v4(192, 0, 2, 7)), 443);
      co_return stream.has_value();
    }(client));
    ASSERT_TRUE(opened);
    for (const auto& state : states) EXPECT_EQ(state.use_count(), 2) << "open " << i;  // the slot's and ours
  }
  EXPECT_EQ(made(), 0u);
}

TEST_F(PoolTest, OpensWaitingOnOneFailingSetUpShareItsError) {
  fail_with = EngineError::timeout("naive: нода не отвечает");
  // Long enough for the second open to arrive during the set-up. fake_setup notes its start before
  // this sleep and fails after it, so made() > 0 means the outcome is still open.
  setup_time = 1s;
  using Result = std::optional<EngineResult<PickedConnection>>;
  auto one = [](NaiveClient* c) -> asio::awaitable<Result> { co_return co_await c->pool().take(); };
  rt::Task<Result> a = rt::spawn(runtime->executor(), one(client.get()));
  // The second open comes while the first one's set-up holds slot 0.
  kuvo_test::wait_at_rest(clock, [&] { return made() > 0; });
  rt::Task<Result> b = rt::spawn(runtime->executor(), one(client.get()));
  drive([&] { return a.is_finished() && b.is_finished(); });
  auto ra = runtime->block_on(a.join()), rb = runtime->block_on(b.join());
  ASSERT_TRUE(ra.has_value() && rb.has_value());
  ASSERT_FALSE(ra->value().has_value());
  ASSERT_FALSE(rb->value().has_value());
  EXPECT_EQ(kuvo_common::fmt_engine_error(rb->value().error()), kuvo_common::fmt_engine_error(*fail_with));
  // One start for two failed opens: the second took over the first one's error and did not try
  // again by itself.
  EXPECT_EQ(made(), 1u);
}

TEST_F(PoolTest, RotationAskedFromItsLifetimeAndTheOldConnectionParked) {
  // The window is packed as the shortest lifetime in the high 32 bits and the longest in the low
  // ones, in seconds. A connection's jitter places it between them in thousandths: 500 gives 600 +
  // 300 * 500 / 1000 = 750 s, and 999 gives 899.7 s, so slot 1 is not due when slot 0 is.
  client->pool().hints().rotation_window = std::uint64_t{600} << 32 | 900;
  auto old = put(0, 500);
  put(1, 999);
  rt::Task<void> keeper = rt::spawn(runtime->executor(), naive_keeper(client));
  drive([] { return false; }, 1s);  // its start-up finds both slots usable
  ASSERT_EQ(made(), 0u);
  // Subtracts what drive() has already used, so the age is 749999 ms, one short of slot 0's
  // lifetime.
  advance_in_use(749999ms - (clock.now() - t0));
  EXPECT_EQ(pick()->slot, 0u);
  EXPECT_FALSE(client->pool().rotating());
  advance_in_use(1ms);
  pick();  // slot 1, whose lifetime is not over
  EXPECT_EQ(pick()->slot, 0u) << "the old connection still serves while the new one is made";
  drive([&] { return !client->pool().rotating(); });
  EXPECT_TRUE(logged("naive: место 0 — соединение сменено по сроку"));
  EXPECT_NE(client->pool().slot(0).connection->conn.state, old);
  EXPECT_FALSE(old->closed) << "its streams go on";
  ASSERT_EQ(client->pool().parked().size(), 1u);
  EXPECT_EQ(client->pool().parked()[0], old);

  // A failed rotation restarts the age: the next one comes a whole lifetime later.
  fail_with = EngineError::timeout("naive: нода не отвечает");
  // 1000 s is beyond the longest lifetime of 900 s, so whichever slot the next pick takes is due,
  // whatever jitter the new connection got.
  advance_in_use(1000s);
  pick();
  drive([&] { return !client->pool().rotating(); });
  const std::size_t index = client->pool().rotation_index();
  EXPECT_TRUE(logged(fmt::format("naive: смена соединения в месте {} не удалась: ", index)));
  EXPECT_EQ(client->pool().slot(index).connection->created, clock.now());
}

TEST_F(PoolTest, ParkingKeepsBusyConnectionsUntilTheSeventh) {
  std::vector<std::shared_ptr<NaiveConnState>> states;
  for (int i = 0; i < 3; ++i) {
    states.push_back(fake_connection().state);
    // Made busy before parking, and the clock then stands still, so all seven remain busy. That is
    // why three may stay although the log message speaks of 2; the seventh closes the oldest and
    // leaves six.
    make_bulk(*states.back());
    client->pool().park(states.back());
  }
  EXPECT_EQ(client->pool().parked().size(), 3u);
  for (int i = 0; i < 4; ++i) {
    states.push_back(fake_connection().state);
    make_bulk(*states.back());
    client->pool().park(states.back());
  }
  EXPECT_TRUE(states[0]->closed);
  EXPECT_FALSE(states[1]->closed);
  EXPECT_EQ(client->pool().parked().size(), 6u);
  EXPECT_TRUE(logged("naive: отставленных соединений больше 2 — закрываем старейшее"));
}

TEST_F(PoolTest, KeeperWarmsSlotZeroThenSlotOneALittleLater) {
  rt::Task<void> keeper = rt::spawn(runtime->executor(), naive_keeper(client));
  drive([&] { return made() == 2; });
  ASSERT_EQ(made(), 2u);
  EXPECT_EQ(made_at[0], 0ms);
  // Slot 0's set-up takes 100 ms, then the keeper waits 400 to 899 ms, so slot 1 starts between
  // 500 and 999 ms.
  EXPECT_GE(made_at[1], 100ms + 400ms);
  EXPECT_LE(made_at[1], 100ms + 899ms);
}

TEST_F(PoolTest, KeeperFailureLeavesSlotOneToTheNextWakeUpThenPauses) {
  fail_with = EngineError::timeout("naive: нода не отвечает");
  rt::Task<void> keeper = rt::spawn(runtime->executor(), naive_keeper(client));
  drive([&] { return logged("naive: прогрев места 0 не удался: "); });
  // The predicate never holds, so this just lets 5 s pass, well over the pause of at most 899 ms
  // after which slot 1 would be warmed had slot 0 succeeded.
  drive([] { return false; }, 5s);
  EXPECT_EQ(made(), 1u) << "slot 1 waits for a wake-up";

  client->pool().wake_check().notify_one();
  drive([&] { return logged("naive: место 0 не поднялось: "); });
  const auto failed_at = clock.now();
  // Wakes the keeper right after the failed refill. The third set-up must still wait out the 30 s,
  // so a wake-up does not cut the pause short.
  client->pool().wake_check().notify_one();
  drive([&] { return made() == 3; });
  EXPECT_GE(clock.now() - failed_at, 30s) << "a failed refill pauses the keeper";
}

TEST_F(PoolTest, SuspendClearsTheBackOffAndProbesBothSlots) {
  auto first = put(0);
  auto second = put(1);
  {
    std::lock_guard lock(client->backoff().mutex);
    client->backoff().deadline = clock.now() + 10s;
    client->backoff().failures = 3;
  }
  // The control step: a second of ordinary time is no sleep, so this check() logs nothing. Only
  // the gap made by suspend() below sets off the clearing and the probes.
  clock.advance(1s);
  runtime->block_on(client->pool().check());
  EXPECT_FALSE(logged("naive: был сон"));
  clock.suspend(30s);
  runtime->block_on(client->pool().check());
  EXPECT_TRUE(logged("naive: был сон — проверяем соединения, новые потоки в новые"));
  EXPECT_FALSE(client->backoff().deadline.has_value());
  EXPECT_EQ(client->backoff().failures, 0u);
  // Zero means that no probe has been asked for.
  EXPECT_NE(first->probe_requested_ms, 0u);
  EXPECT_NE(second->probe_requested_ms, 0u);
}

}  // namespace
}  // namespace kuvo_transport::naive
