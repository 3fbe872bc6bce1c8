// Connection set-up on a manual clock: attempts, their race, the stall limits and the
// back-off, with the TCP and TLS steps scripted.
#include "kuvo-transport/naive/setup.h"

#include <gtest/gtest.h>

#include <thread>

#include "kuvo-common/log_capture.h"
#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-common/runtime/notify.h"
#include "kuvo-common/runtime/runtime.h"
#include "kuvo-common/runtime/task.h"
#include "kuvo-transport/h2/tests/settings_then_silence.h"
#include "tests/lib/clock_at_rest.h"

namespace kuvo_transport::naive {
namespace {

namespace rt = kuvo_common::runtime;
using kuvo_common::EngineError;
using kuvo_common::EngineErrorKind;
using kuvo_common::EngineResult;
using namespace std::chrono_literals;

// An hour outlasts the 12 s overall limit of a set-up, so such a step never completes in time, yet
// it is a finite deadline on the clock.
constexpr auto kNever = std::chrono::hours(1);
constexpr char kFirstFailed[] = "naive: первая попытка не удалась: ";
constexpr char kSpareFailed[] = "naive: запасная попытка не удалась: ";

// A node past TLS: its first read is an empty SETTINGS frame (or nothing, or bytes that
// are no HTTP/2 at all), then it says nothing.
using NodeH2 = kuvo_transport::testing::PeerH2;
using kuvo_transport::testing::SettingsThenSilence;

// What one attempt meets.
struct Script {
  rt::Clock::Duration connect = 100ms;  // kNever: the node does not answer
  // Returned after the connect sleep, not instead of it; a refusal at once needs connect = 0ms
  // too.
  std::optional<EngineError> connect_error = std::nullopt;
  rt::Clock::Duration tls = 100ms;
  std::optional<EngineError> tls_error = std::nullopt;
  std::optional<rt::Clock::Duration> trickle = std::nullopt;  // a byte from the node this often, forever
  // A single byte this long after TLS begins. The tls time is counted from there, so TLS would end
  // at one_byte_at + tls.
  std::optional<rt::Clock::Duration> one_byte_at = std::nullopt;
  std::string alpn = "h2";
  bool resumed = false;
  NodeH2 h2 = NodeH2::Settings;
};

// Runs the real establish_connection with scripted TCP and TLS steps. The n-th attempt of a run
// plays the n-th script, and the last script serves all further attempts, so scripts must not be
// empty. Clear starts before each case, since its size picks the script.
struct SetupTest : ::testing::Test {
  std::unique_ptr<rt::Runtime> runtime = rt::Runtime::create(2).value();
  rt::ManualClock clock;
  rt::Clock::Instant t0 = clock.now();
  kuvo_common::LogCapture log;
  std::vector<Script> scripts;
  std::shared_ptr<std::vector<std::chrono::milliseconds>> starts =
      std::make_shared<std::vector<std::chrono::milliseconds>>();
  // Guards starts while attempts run on the runtime; the tests clear it between runs.
  std::mutex mutex;
  std::unique_ptr<NaiveClient> client;

  std::chrono::milliseconds elapsed() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - t0);
  }

  // A new client brings a new back-off. The table tests call this for each case, because after two
  // failures in a row on one client the next run would be turned away without an attempt.
  void make_client() {
    NaiveSettings settings;
    settings.node = {kuvo_common::IpAddr::v4(192, 0, 2, 1), 443};
    settings.server_name = "node.test";
    settings.random_seed = 0x1234567;
    TcpConnect tcp = [this](kuvo_common::SocketAddr) { return scripted_tcp(this); };
    TlsConnect tls = [this](asio::ip::tcp::socket, std::string, std::shared_ptr<ConnActivity> activity) {
      return scripted_tls(this, std::move(activity));
    };
    client =
        std::make_unique<NaiveClient>(settings, runtime->executor(), &clock, std::move(tls), std::move(tcp));
  }

  // Called by the TCP step, which opens an attempt: it notes the start and uses the new size as
  // the attempt's number. With two scripts, attempts 1 and 2 get their own and attempt 3 gets the
  // second again.
  Script script_for_next() {
    std::lock_guard lock(mutex);
    starts->push_back(elapsed());
    return starts->size() <= scripts.size() ? scripts[starts->size() - 1] : scripts.back();
  }
  // The TLS step notes no start and takes the script of the latest attempt. This holds as long as
  // an attempt reaches TLS before the next one starts, so keep that order when adding scripts.
  Script script_of_last() {
    std::lock_guard lock(mutex);
    return starts->size() <= scripts.size() ? scripts[starts->size() - 1] : scripts.back();
  }

  static asio::awaitable<EngineResult<asio::ip::tcp::socket>> scripted_tcp(SetupTest* self) {
    const Script s = self->script_for_next();
    co_await self->clock.sleep_for(s.connect);
    if (s.connect_error) co_return std::unexpected(*s.connect_error);
    // The socket is never opened; the scripted TLS step ignores it.
    co_return asio::ip::tcp::socket(co_await asio::this_coro::executor);
  }

  static asio::awaitable<EngineResult<TlsSession>> scripted_tls(SetupTest* self,
                                                                std::shared_ptr<ConnActivity> activity) {
    const Script s = self->script_of_last();
    if (s.trickle) {
      // Never leaves by itself: the attempt goes on until the set-up's overall limit ends it.
      for (;;) {
        co_await self->clock.sleep_for(*s.trickle);
        activity->on_receive(1, self->clock.stamp_millis());
      }
    }
    if (s.one_byte_at) {
      co_await self->clock.sleep_for(*s.one_byte_at);
      activity->on_receive(1, self->clock.stamp_millis());
    }
    co_await self->clock.sleep_for(s.tls);
    if (s.tls_error) co_return std::unexpected(*s.tls_error);
    // A finished handshake counts as received data, as each sign of life from the node does in
    // this step.
    activity->on_receive(1, self->clock.stamp_millis());
    co_return TlsSession{std::make_unique<SettingsThenSilence>(s.h2), s.alpn, s.resumed};
  }

  struct Outcome {
    // Empty until the coroutine has stored its result, which lets run() tell an unfinished set-up
    // from a failed one.
    std::optional<EngineResult<NaiveConnection>> result;
    std::chrono::milliseconds at{};
  };

  // Runs one set-up, moving the clock to the next deadline whenever everything waits on it.
  Outcome run() {
    // The clock is not reset between cases, so the zero point moves instead; starts and the end
    // time are both measured from here.
    t0 = clock.now();
    // Shared with the coroutine, which keeps its own reference, so a set-up that finishes late
    // still writes into live memory.
    auto out = std::make_shared<Outcome>();
    auto body = [](NaiveClient* c, std::shared_ptr<Outcome> o) -> asio::awaitable<void> {
      o->result.emplace(co_await establish_connection(c));
    };
    rt::Task<void> task = rt::spawn(runtime->executor(), body(client.get(), out));
    kuvo_test::drive_clock(
        clock, [&] { return task.is_finished(); }, std::chrono::hours(24), 400);
    out->at = elapsed();  // the last move's time
    // Up to 200 ms of real time for the task to wind up; the clock stays still, so the time noted
    // above is not affected.
    for (int i = 0; i < 200 && !task.is_finished(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(task.is_finished());
    // Fills in an error so that callers can dereference the result after the expectation above has
    // failed.
    if (!out->result) out->result.emplace(std::unexpected(EngineError::other("unfinished")));
    return std::move(*out);
  }

  std::vector<std::chrono::milliseconds> attempt_starts() {
    std::lock_guard lock(mutex);
    return *starts;
  }
  // The capture gathers lines over all cases of a test, so a count for one case is the difference
  // between two calls.
  std::size_t count_logged(std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& line : log.lines()) n += line.message.starts_with(prefix);
    return n;
  }
  bool logged(std::string_view prefix) { return count_logged(prefix) > 0; }
};

using Ms = std::vector<std::chrono::milliseconds>;

TEST_F(SetupTest, SucceedsAndSaysHowTheSessionStarted) {
  for (bool resumed : {false, true}) {
    scripts = {Script{.resumed = resumed}};
    starts->clear();
    make_client();
    Outcome o = run();
    ASSERT_TRUE(o.result->has_value()) << kuvo_common::fmt_engine_error(o.result->error());
    EXPECT_FALSE((*o.result)->state->closed);
    EXPECT_TRUE((*o.result)->sender.ready());
    EXPECT_TRUE(logged(resumed ? "naive: соединение поднято (сессия возобновлена, задержка "
                               : "naive: соединение поднято (сессия новая, задержка "));
  }
}

TEST_F(SetupTest, SecondAttemptJoinsASlowFirst) {
  struct Case {
    const char* name;
    Script first;
    Ms starts;
  };
  // In the third case TLS starts at 100 ms and fails 200 ms later, so the second attempt starts at
  // 300 ms without waiting for the usual 1200. In the fourth the byte arrives at 500 ms, before
  // the second attempt is due, and holds it back until the first is given up as stalled at 6100
  // ms.
  const Case cases[] = {
      {"connected at once, then silent", {.connect = 100ms, .tls = kNever}, Ms{0ms, 1200ms}},
      {"a 400 ms connect moves it to 1.5 s", {.connect = 400ms, .tls = kNever}, Ms{0ms, 1500ms}},
      {"TLS failing early starts it at once",
       {.connect = 100ms, .tls = 200ms, .tls_error = EngineError::other("TLS: сбой")},
       Ms{0ms, 300ms}},
      {"a byte from the node keeps it away; the stall ends the first",
       {.connect = 100ms, .tls = kNever, .one_byte_at = 400ms},
       Ms{0ms, 6100ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second attempt never connects, so each run ends in failure and starts shows exactly when
    // the second one joined.
    scripts = {c.first, Script{.connect = kNever}};
    starts->clear();
    make_client();
    Outcome o = run();
    EXPECT_FALSE(o.result->has_value());
    EXPECT_EQ(attempt_starts(), c.starts);
  }
}

TEST_F(SetupTest, FailuresAndLimits) {
  struct Case {
    const char* name;
    std::vector<Script> scripts;
    Ms starts;
    std::chrono::milliseconds failed_at;
    const char* error;
    std::size_t first_lines = 0;  // "первая попытка не удалась" lines
    std::size_t spare_lines = 0;  // "запасная попытка не удалась" lines
  };
  const auto refused = EngineError::io(kuvo_common::IoError::from_errno(ECONNREFUSED));
  // Most times here add up from limits of 3000 ms. A silent node fails the second attempt at 1200
  // + 3000 = 4200, silence after a 100 ms connect ends at 3100, silence after TLS at 200 + 3000 =
  // 3200. One byte at 500 moves the stall to 6100. Silence after TLS starts no second attempt: the
  // refusing script in that row is not reached.
  const Case cases[] = {
      {"refused: no second attempt",
       {Script{.connect = 0ms, .connect_error = refused}},
       Ms{0ms},
       0ms,
       "Connection refused"},
      {"silent node",
       {Script{.connect = kNever}},
       Ms{0ms, 1200ms},
       4200ms,
       "naive: нода не отвечает на соединение",
       1},
      {"second attempt after a failure fails too: the first error stands",
       {Script{.tls = 100ms, .tls_error = EngineError::other("TLS: первая")},
        Script{.tls = 100ms, .tls_error = EngineError::other("TLS: вторая")}},
       Ms{0ms, 200ms},
       400ms,
       "TLS: первая"},
      {"progress never beats the overall limit",
       {Script{.trickle = 1000ms}},
       Ms{0ms},
       12000ms,
       "naive: нода не отвечает"},
      {"a stall after one byte, the second attempt refused",
       {Script{.tls = kNever, .one_byte_at = 400ms}, Script{.connect = 0ms, .connect_error = refused}},
       Ms{0ms, 6100ms},
       6100ms,
       "naive: нода замолчала посреди рукопожатия TLS"},
      {"silent after TLS",
       {Script{.h2 = NodeH2::Silent}, Script{.connect = 0ms, .connect_error = refused}},
       Ms{0ms},
       3200ms,
       "naive: нода замолчала посреди рукопожатия HTTP/2"},
      {"no HTTP/2 after TLS", {Script{.h2 = NodeH2::Garbage}}, Ms{0ms}, 200ms, "naive: HTTP/2 не поднялся: "},
      {"the node does not speak HTTP/2",
       {Script{.alpn = "http/1.1"}},
       Ms{0ms, 200ms},
       400ms,
       "naive: нода не согласилась на HTTP/2"},
      {"the second attempt fails first, then the first: one line, for the second",
       {Script{.connect = 100ms, .tls = kNever}, Script{.connect = 0ms, .connect_error = refused}},
       Ms{0ms, 1200ms},
       3100ms,
       "naive: нода замолчала посреди рукопожатия TLS",
       0,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scripts = c.scripts;
    starts->clear();
    make_client();
    const std::size_t first_before = count_logged(kFirstFailed), spare_before = count_logged(kSpareFailed);
    Outcome o = run();
    ASSERT_FALSE(o.result->has_value());
    // Looked up as a part of the text, since several errors carry further detail around the
    // expected words.
    EXPECT_NE(kuvo_common::fmt_engine_error(o.result->error()).find(c.error), std::string::npos)
        << kuvo_common::fmt_engine_error(o.result->error());
    EXPECT_EQ(attempt_starts(), c.starts);
    EXPECT_EQ(o.at, c.failed_at);
    // A line for the first attempt is expected when it fails while the second is already running,
    // as with the silent node: the first gives up before the second ends at 4200. When its failure
    // is what starts the second attempt, no such line is expected.
    EXPECT_EQ(count_logged(kFirstFailed) - first_before, c.first_lines);
    EXPECT_EQ(count_logged(kSpareFailed) - spare_before, c.spare_lines);
  }
  EXPECT_TRUE(logged(kFirstFailed));
}

TEST_F(SetupTest, ConsecutiveFailuresPauseFurtherSetUps) {
  scripts = {Script{.connect = 0ms,
                    .connect_error = EngineError::io(kuvo_common::IoError::from_errno(ECONNREFUSED))}};
  make_client();
  // The bounds are 20% either side of 1, 2, 4 and 8 s. The first failure brings no pause, the
  // second about 1 s, then it doubles up to 8 s and stays there, as the repeated last pair shows.
  const std::pair<rt::Clock::Duration, rt::Clock::Duration> pauses[] = {
      {0ms, 0ms}, {800ms, 1200ms}, {1600ms, 2400ms}, {3200ms, 4800ms}, {6400ms, 9600ms}, {6400ms, 9600ms}};
  for (const auto& [lo, hi] : pauses) {
    Outcome o = run();
    ASSERT_FALSE(o.result->has_value());
    auto& b = client->backoff();
    std::optional<rt::Clock::Instant> deadline;
    std::uint32_t failures = 0;
    {
      // Held just for the copy: the runs below go through the same back-off and need this mutex
      // free.
      std::lock_guard lock(b.mutex);
      deadline = b.deadline;
      failures = b.failures;
    }
    if (hi == 0ms) {
      EXPECT_FALSE(deadline.has_value());
      continue;
    }
    ASSERT_TRUE(deadline.has_value());
    EXPECT_GE(*deadline - clock.now(), lo);
    EXPECT_LE(*deadline - clock.now(), hi);
    // Inside the pause: at once, counted as nothing.
    const std::size_t before = attempt_starts().size();
    // An attempt inside the pause must neither reach the node nor count as a failure; otherwise
    // callers who keep asking would push the deadline ever further away.
    Outcome paused = run();
    EXPECT_NE(kuvo_common::fmt_engine_error(paused.result->error())
                  .find("naive: нода только что не отвечала — пауза перед повтором"),
              std::string::npos);
    EXPECT_EQ(attempt_starts().size(), before);
    {
      std::lock_guard lock(b.mutex);
      EXPECT_EQ(b.failures, failures);
      EXPECT_EQ(b.deadline, deadline);
    }
    // Moves exactly to the deadline, where set-ups are allowed again; the next round's failure
    // then raises the count by one.
    clock.advance(*deadline - clock.now());
  }
  // A success clears it all.
  scripts = {Script{}};
  starts->clear();
  Outcome ok = run();
  EXPECT_TRUE(ok.result->has_value());
  std::lock_guard lock(client->backoff().mutex);
  EXPECT_EQ(client->backoff().failures, 0u);
  EXPECT_FALSE(client->backoff().deadline.has_value());
}

// Through a cdn channel: the channel's open time is the connect time and the first
// round-trip sample; no TLS runs; the connection knows it rides the channel.
TEST_F(SetupTest, ThroughACdnChannelTheOpenTimeIsTheRoundTrip) {
  struct Case {
    const char* name;
    std::optional<EngineError> open_error;
    std::chrono::milliseconds open;
  };
  const Case cases[] = {
      {"opens in 250 ms", std::nullopt, 250ms},
      {"the channel's error passes through", EngineError::other("TLS: рукопожатие не состоялось: сбой"),
       100ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scripts = {Script{}};
    starts->clear();
    NaiveSettings settings;
    settings.node = {kuvo_common::IpAddr::v4(127, 0, 0, 1), 443};
    settings.server_name = "node.test";
    settings.cdn.emplace();
    settings.cdn->host = "edge.test";
    // Must not be called: the channel already gives the byte stream that HTTP/2 runs on, so any
    // call here fails the test.
    TlsConnect no_tls = [](asio::ip::tcp::socket, std::string,
                           std::shared_ptr<ConnActivity>) -> asio::awaitable<EngineResult<TlsSession>> {
      ADD_FAILURE() << "TLS on the cdn path";
      co_return std::unexpected(EngineError::other("TLS"));
    };
    client = std::make_unique<NaiveClient>(settings, runtime->executor(), &clock, std::move(no_tls));
    auto opened = std::make_shared<std::vector<std::string>>();
    // A coroutine lambda reads its captures from the closure object, not from its own frame, so
    // the closure has to live until the open ends. c and opened are captured by value and do not
    // depend on the loop's variables.
    client->set_cdn_open(
        [this, c, opened](CdnChannelSettings cdn)
            -> asio::awaitable<EngineResult<std::unique_ptr<kuvo_common::runtime::ByteStream>>> {
          opened->push_back(cdn.host);
          // The time measured around this sleep becomes the round-trip sample: 250 ms here is the
          // 250 expected in rtt_ms and in the log line.
          co_await clock.sleep_for(c.open);
          if (c.open_error) co_return std::unexpected(*c.open_error);
          co_return std::make_unique<SettingsThenSilence>(NodeH2::Settings);
        });
    Outcome o = run();
    // A failed channel is an ordinary failed attempt: the second one follows at once.
    EXPECT_EQ(*opened, std::vector<std::string>(c.open_error ? 2 : 1, "edge.test"));
    if (c.open_error) {
      ASSERT_FALSE(o.result->has_value());
      // Compared as a whole error, not by text: the set-up hands the channel's error on unchanged.
      EXPECT_EQ(o.result->error(), *c.open_error);
      continue;
    }
    ASSERT_TRUE(o.result->has_value()) << kuvo_common::fmt_engine_error(o.result->error());
    EXPECT_TRUE((*o.result)->state->via_cdn);
    EXPECT_EQ((*o.result)->state->activity->rtt_ms.load(), 250u);
    EXPECT_TRUE(logged("naive: соединение поднято (сессия новая, задержка 250ms)"));
  }
}

}  // namespace
}  // namespace kuvo_transport::naive
