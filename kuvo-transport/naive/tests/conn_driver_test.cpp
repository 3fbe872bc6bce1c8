// The connection driver on a manual clock against a scripted connection.
#include "kuvo-transport/naive/conn_driver.h"

#include <gtest/gtest.h>

#include <thread>

#include "kuvo-common/log_capture.h"
#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-common/runtime/notify.h"
#include "kuvo-common/runtime/runtime.h"
#include "kuvo-common/runtime/task.h"

namespace kuvo_transport::naive {
namespace {

namespace rt = kuvo_common::runtime;
using namespace std::chrono_literals;

// Runs naive_conn_driver on real worker threads while the test scripts both its clock and its
// connection. The driver owns the fake; the test keeps only the state block they share, through
// which it counts PINGs, rings a pong or ends the connection. Requests enter through
// NaiveConnState, and the driver then arms a timer on the manual clock, so a test lets it settle
// before moving time forward. Outcomes are read from the closed flag, the round-trip value and the
// log.
struct FakeConn final : DrivenConnection {
  struct Shared {
    std::mutex mutex;
    bool ended = false;
    std::optional<H2Error> error;
    int pings = 0;
    rt::Notify ended_bell, pong_bell;
  };
  std::shared_ptr<Shared> s = std::make_shared<Shared>();

  asio::awaitable<std::optional<H2Error>> ended() override {
    // The local copy keeps the block alive while this coroutine is suspended, even if the fake
    // itself is gone.
    auto shared = s;
    // The flag is read again after each wake-up, and the lock is released before the wait because
    // the test needs it to set the flag.
    for (;;) {
      {
        std::lock_guard lock(shared->mutex);
        if (shared->ended) co_return shared->error;
      }
      co_await shared->ended_bell.notified();
    }
  }
  bool send_ping() override {
    std::lock_guard lock(s->mutex);
    ++s->pings;
    return !s->ended;
  }
  asio::awaitable<void> pong() override {
    auto shared = s;
    co_await shared->pong_bell.notified();
  }
};

// The driver gets the clock as a plain pointer; `driver` is declared after `clock`, so it is
// destroyed first.
struct DriverTest : ::testing::Test {
  std::unique_ptr<rt::Runtime> runtime = rt::Runtime::create(2).value();
  rt::ManualClock clock;
  std::shared_ptr<std::atomic<Stamp>> client_stamp = std::make_shared<std::atomic<Stamp>>(0);
  std::shared_ptr<ConnActivity> activity = std::make_shared<ConnActivity>(client_stamp);
  std::shared_ptr<FakeConn::Shared> conn;
  std::shared_ptr<NaiveConnState> state;
  rt::Task<void> driver;
  kuvo_common::LogCapture log;

  void start(bool via_cdn = false, std::uint32_t rtt = 0) {
    activity->rtt_ms = rtt;
    state = std::make_shared<NaiveConnState>(activity, via_cdn);
    auto [tx, rx] = rt::channel<PingRequest>(kPingQueue);
    state->ping_sender.emplace(std::move(tx));
    auto fake = std::make_unique<FakeConn>();
    // Taken before the fake moves into the driver, after which the test can no longer reach it.
    conn = fake->s;
    driver = rt::spawn(runtime->executor(), naive_conn_driver(std::move(fake), std::move(rx), state, &clock));
  }
  // Waits (in real time, briefly) until the driver sleeps on the clock or has ended.
  void settle() {
    // Gives up after about 2 s, so a driver that never arms a timer leads on to the test's next
    // check instead of hanging it.
    for (int i = 0; i < 2000 && clock.sleepers() == 0 && !driver.is_finished(); ++i) {
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(2ms);
  }
  // The driver has had time to act on what was just done (it sleeps on nothing then).
  void settle_idle() { std::this_thread::sleep_for(20ms); }
  void wait_end() {
    for (int i = 0; i < 2000 && !driver.is_finished(); ++i) std::this_thread::sleep_for(1ms);
  }
  rt::Clock::Duration armed_wait() { return clock.next_deadline().value() - clock.now(); }
  int pings() {
    std::lock_guard lock(conn->mutex);
    return conn->pings;
  }
  bool logged(std::string_view prefix) {
    for (const auto& line : log.lines()) {
      if (line.message.starts_with(prefix)) return true;
    }
    return false;
  }
};

TEST_F(DriverTest, PongWaitFollowsTheRoundTripTime) {
  struct Case {
    std::uint32_t rtt;
    bool cdn;
    std::chrono::nanoseconds min_wait;
    std::chrono::milliseconds expected;
  };
  // The direct rows with a known round trip lie on 800 ms plus twice its length: 2 * 300 + 800 =
  // 1400. A zero round trip gives 2 s, the CDN row 6 s, and a longer minimum wait wins over the
  // computed one.
  const Case cases[] = {
      {100, false, 0s, 1000ms}, {300, false, 0s, 1400ms}, {600, false, 0s, 2000ms},
      {0, false, 0s, 2000ms},   {100, true, 0s, 6000ms},  {100, false, 5s, 5000ms},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pong_wait(c.rtt, c.cdn, c.min_wait), c.expected) << c.rtt << " " << c.cdn;
  }
  // And the timer the driver arms is that wait.
  start(false, 300);
  EXPECT_TRUE(state->request_ping({0s, false}));
  settle();
  EXPECT_EQ(armed_wait(), 1400ms);
}

TEST_F(DriverTest, PongFoldsASampleAndClearsTheProbe) {
  start(false, 300);
  state->probe_requested_ms = 5;
  EXPECT_TRUE(state->request_ping({0s, false}));
  settle();
  // 250 ms is well inside the 1400 ms wait, so the pong comes before the timer; the average
  // becomes 2350 / 8, truncated to 293.
  clock.advance(250ms);
  conn->pong_bell.notify_one();
  for (int i = 0; i < 1000 && state->probe_requested_ms != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(state->probe_requested_ms, 0u);
  EXPECT_EQ(activity->rtt_ms, (7u * 300 + 250) / 8);
  EXPECT_EQ(pings(), 1);
  EXPECT_FALSE(state->closed);
}

TEST_F(DriverTest, DataDuringTheWaitKeepsTheConnectionWithoutASample) {
  start(false, 300);
  EXPECT_TRUE(state->request_ping({0s, false}));
  settle();
  activity->on_receive(100, clock.stamp_millis());
  clock.advance(1400ms);
  // After this expiry the driver has no timer armed, so settle() would spin until its limit.
  settle_idle();
  EXPECT_FALSE(driver.is_finished());
  EXPECT_EQ(activity->rtt_ms, 300u);
  // A new request while the first PING is unanswered waits on it: no second PING.
  EXPECT_TRUE(state->request_ping({0s, false}));
  settle();
  EXPECT_EQ(pings(), 1);
  clock.advance(1400ms);
  wait_end();
  EXPECT_TRUE(driver.is_finished());
  // The silence is counted from the one PING sent, across both waits: 1400 + 1400 = 2800 ms.
  EXPECT_TRUE(logged("naive: от ноды тишина 2800ms после пинга — соединение мёртвое, закрываем"));
  EXPECT_TRUE(state->closed);
  EXPECT_FALSE(state->request_ping({0s, false}));  // the channel is closed now
}

TEST_F(DriverTest, OtherTrafficExtendsTheWaitUpToEightSeconds) {
  start(false, 0);  // a 2 s wait
  EXPECT_TRUE(state->request_ping({0s, true}));
  settle();
  int extensions = 0;
  while (!driver.is_finished()) {
    // Another connection of the client keeps receiving.
    client_stamp->store(clock.stamp_millis() + 1);
    // The stamp just stored is one past the clock, so even on the first pass, with time still
    // standing at the ping, it is later than the ping.
    clock.advance(2s);
    settle();
    if (!driver.is_finished()) ++extensions;
    ASSERT_LT(extensions, 10);
  }
  // Expiries at 2, 4 and 6 s extend; the one at 8 s closes.
  EXPECT_EQ(extensions, 3);
  EXPECT_TRUE(logged("naive: от ноды тишина 8000ms после пинга"));
}

TEST_F(DriverTest, EndsOnCloseRequestOrConnectionEnd) {
  start();
  state->close_notify.notify_one();
  wait_end();
  EXPECT_TRUE(driver.is_finished());
  EXPECT_TRUE(state->closed);

  // A second start() replaces the state, the channel and the connection, while the activity, the
  // clock and the log carry on.
  start();
  {
    // The flag and the error are set before the bell rings, because a woken ended() looks at the
    // flag and goes back to waiting if it is unset.
    std::lock_guard lock(conn->mutex);
    conn->ended = true;
    conn->error = H2Error::go_away(kH2ProtocolError);
  }
  conn->ended_bell.notify_one();
  wait_end();
  EXPECT_TRUE(driver.is_finished());
  EXPECT_TRUE(logged("naive: соединение закрылось: HTTP/2: PROTOCOL_ERROR"));
}

}  // namespace
}  // namespace kuvo_transport::naive
