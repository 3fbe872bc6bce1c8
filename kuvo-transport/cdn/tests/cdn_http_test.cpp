// The cdn channel's HTTP side on a manual clock, with the edge scripted behind the
// request interface: what uploads and downloads ask for, how uploads fall back to
// cookies, retry and give up, and how downloads cut, drop and restart.
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "kuvo-common/log_capture.h"
#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-common/runtime/notify.h"
#include "kuvo-common/runtime/runtime.h"
#include "kuvo-common/runtime/task.h"
#include "kuvo-transport/cdn/cdn_http.h"
#include "kuvo-transport/cdn/retry_backoff.h"

namespace kuvo_transport::cdn {
namespace {

namespace rt = kuvo_common::runtime;
using kuvo_common::EngineError;
using kuvo_common::EngineResult;
using Bytes = std::vector<std::uint8_t>;
using Ms = std::chrono::milliseconds;
using namespace std::chrono_literals;

// make_http uses this as base_url, so an expected url is this text plus a file name.
constexpr std::string_view kBase = "https://edge.test/v/00112233445566778899aabbccddeeff/";
const std::string kUa(kUserAgent);

// How the edge answers one request.
struct Answer {
  int status = 200;
  std::vector<Bytes> chunks;  // the body, as it arrives
  bool silent_after = false;  // after the chunks the body says nothing more
  bool fail = false;          // the connection cannot carry the request
};

Answer with_status(int status) {
  Answer a;
  a.status = status;
  return a;
}
Answer with_body(std::vector<Bytes> chunks, bool silent_after) {
  Answer a;
  a.chunks = std::move(chunks);
  a.silent_after = silent_after;
  return a;
}
Answer not_carried() {
  Answer a;
  a.fail = true;
  return a;
}

// One request as the edge received it. The body is kept as a length, with nullopt for a request
// that has none, and the time is counted from t0 on the manual clock.
struct Seen {
  std::string method;
  std::string url;
  EdgeHeaders headers;
  std::optional<std::size_t> body;
  Ms at;
};

// The script and the record of one edge, shared by the test, the senders and the bodies. The tasks
// run on the runtime's threads while the test looks on, so the lists are used under the mutex once
// tasks run. Answers are taken in order; when they run out, the same `otherwise` is given again
// and again.
struct Edge {
  std::mutex mutex;
  std::deque<Answer> answers;
  Answer otherwise;
  std::vector<Seen> seen;
  std::vector<Ms> connects;
  bool down = false;
  // Nothing here signals it, so a body waiting on it stays silent until its reader gives up or is
  // cancelled.
  rt::Notify never;
};

class ScriptedBody final : public EdgeBody {
 public:
  ScriptedBody(std::shared_ptr<Edge> edge, Answer answer)
      : edge_(std::move(edge)), answer_(std::move(answer)) {}
  // Hands out one scripted chunk per call, ignoring the size asked for, so a test decides exactly
  // where the body is split.
  asio::awaitable<EngineResult<Bytes>> read(std::size_t) override {
    if (next_ < answer_.chunks.size()) co_return answer_.chunks[next_++];
    if (answer_.silent_after) co_await edge_->never.notified();
    // An empty result is the end of the body.
    co_return Bytes{};
  }

 private:
  std::shared_ptr<Edge> edge_;
  Answer answer_;
  std::size_t next_ = 0;
};

class ScriptedSender final : public EdgeSender {
 public:
  ScriptedSender(std::shared_ptr<Edge> edge, rt::Clock* clock, rt::Clock::Instant t0)
      : edge_(std::move(edge)), clock_(clock), t0_(t0) {}
  asio::awaitable<EngineResult<EdgeResponse>> send(EdgeRequest request) override {
    Answer answer;
    {
      std::lock_guard lock(edge_->mutex);
      // Noted before the answer is chosen, so a request that then fails to be carried still counts
      // as seen.
      edge_->seen.push_back({request.method, request.url, request.headers,
                             request.body ? std::optional(request.body->size()) : std::nullopt,
                             std::chrono::duration_cast<Ms>(clock_->now() - t0_)});
      if (edge_->answers.empty()) {
        answer = edge_->otherwise;
      } else {
        answer = std::move(edge_->answers.front());
        edge_->answers.pop_front();
      }
    }
    if (answer.fail) co_return std::unexpected(EngineError::other("cdn: GET не ушёл: сброс"));
    // Taken out before the answer is moved into the body.
    const int status = answer.status;
    co_return EdgeResponse{status, std::make_unique<ScriptedBody>(edge_, std::move(answer))};
  }

 private:
  std::shared_ptr<Edge> edge_;
  rt::Clock* clock_;
  rt::Clock::Instant t0_;
};

struct CdnHttpTest : ::testing::Test {
  // The clock and the log capture outlive the runtime: a task cancelled at the end of a
  // case may still be on its way out when the case is over.
  rt::ManualClock clock;
  rt::Clock::Instant t0 = clock.now();
  kuvo_common::LogCapture log;
  std::unique_ptr<rt::Runtime> runtime = rt::Runtime::create(2).value();
  std::shared_ptr<Edge> edge = std::make_shared<Edge>();
  // Shared with the random function of each CdnHttp, and atomic because draws come from the
  // runtime's threads while a test may reset the count.
  std::shared_ptr<std::atomic<std::uint64_t>> draws = std::make_shared<std::atomic<std::uint64_t>>(0);

  Ms elapsed() { return std::chrono::duration_cast<Ms>(clock.now() - t0); }

  std::shared_ptr<CdnHttp> make_http(bool header_mode) {
    // Holds its own reference to the edge, so a case that puts a new Edge in the fixture does not
    // redirect an earlier CdnHttp.
    EdgeConnect connect = [edge = edge,
                           this]() -> asio::awaitable<EngineResult<std::shared_ptr<EdgeSender>>> {
      {
        std::lock_guard lock(edge->mutex);
        // Noted before the check for a dead edge, so connects() lists failed attempts too.
        edge->connects.push_back(elapsed());
        if (edge->down) co_return std::unexpected(EngineError::other("cdn: CDN не отвечает на соединение"));
      }
      co_return std::make_shared<ScriptedSender>(edge, &clock, t0);
    };
    auto http = std::make_shared<CdnHttp>();
    http->session = std::make_shared<SharedSession>();
    // The slot starts with a ready sender, so connects() stays empty until that connection is
    // given up.
    http->slot =
        std::make_shared<EdgeSlot>(connect, std::make_shared<ScriptedSender>(edge, &clock, t0), header_mode);
    http->base_url = std::string(kBase);
    http->clock = &clock;
    http->executor = runtime->executor();
    // Draws 0, 37, 74, …: the jitter of each pause is known.
    http->random = [draws = draws] { return 37 * draws->fetch_add(1); };
    return http;
  }

  // Lets the tasks run, moving the clock to the next deadline whenever everything waits
  // on it, until `done` holds. The clock moves only after a tenth of a second without a
  // new sleeper, and a deadline beyond `limit` is never reached: a task that a loaded
  // machine (or the sanitizers) holds back is waited for in real time instead, up to
  // half a minute.
  void drive(const std::function<bool()>& done, Ms limit = 600s) {
    const auto end = clock.now() + limit;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    // Besides `done`, both a step count and real time bound the loop, so a stuck task ends in a
    // failed expectation and not in a hang.
    for (int step = 0; step < 2000 && !done() && std::chrono::steady_clock::now() < give_up; ++step) {
      std::pair<std::size_t, std::optional<rt::Clock::Instant>> seen{}, now{};
      for (int quiet = 0, tries = 0; quiet < 100 && !done() && tries < 3000; ++tries) {
        std::this_thread::sleep_for(1ms);
        // The number of sleepers and the nearest deadline together show whether a task has gone to
        // sleep or woken since the last look; a change restarts the quiet count.
        now = {clock.sleepers(), clock.next_deadline()};
        quiet = now == seen ? quiet + 1 : 0;
        seen = now;
      }
      if (done()) break;
      // Goes round again instead of giving up, because a task that was held back may still add a
      // nearer deadline.
      if (!now.second || *now.second > end) continue;
      // A deadline may already have passed, and the clock must not be moved backwards.
      clock.advance(std::max<rt::Clock::Duration>(*now.second - clock.now(), 0ms));
    }
  }

  // Returns a copy made under the lock, so a test can go through it while tasks add more.
  std::vector<Seen> seen() {
    std::lock_guard lock(edge->mutex);
    return edge->seen;
  }
  std::vector<Ms> connects() {
    std::lock_guard lock(edge->mutex);
    return edge->connects;
  }
  // Whether `text` was logged since the last forget_log().
  bool logged(std::string_view text) {
    // The capture keeps the lines of earlier cases too, so the search starts at log_from. The
    // whole message has to match, not a part of it.
    const auto lines = log.lines();
    for (std::size_t i = log_from; i < lines.size(); ++i) {
      if (lines[i].message == text) return true;
    }
    return false;
  }
  void forget_log() { log_from = log.lines().size(); }
  std::size_t log_from = 0;
};

SharedRecord record_of(std::size_t size, std::uint8_t fill = 0x5a) {
  return std::make_shared<const Bytes>(size, fill);
}

TEST(CdnCookieTest, RecordsBecomeUrlSafeCookiePairsOf4000Characters) {
  // The first three bytes split into the six-bit values 62, 63, 62, 63, which the URL-safe
  // alphabet writes as -_-_. The last byte gives 62 and 48, so -w, with no = padding after it.
  EXPECT_EQ(record_cookie(Bytes{0xfb, 0xff, 0xbf, 0xfb}), "s0=-_-_-w");
  struct Case {
    std::size_t record;
    std::vector<std::size_t> pieces;
  };
  // Base64 turns 3 bytes into 4 characters, so 3000 bytes fill one piece exactly. One byte more
  // adds two characters, which go into a second piece.
  for (const Case& c : {Case{3000, {4000}}, Case{3001, {4000, 2}}, Case{6000, {4000, 4000}}}) {
    SCOPED_TRACE(c.record);
    const std::string cookie = record_cookie(Bytes(c.record, 0x5a));
    std::vector<std::size_t> pieces;
    std::size_t at = 0;
    for (std::size_t i = 0; at < cookie.size(); ++i) {
      const std::string name = "s" + std::to_string(i) + "=";
      ASSERT_EQ(cookie.compare(at, name.size(), name), 0) << cookie.substr(at, 8);
      // find returns npos for the last piece, and the min turns that into the end of the string.
      const std::size_t end = std::min(cookie.find("; ", at), cookie.size());
      pieces.push_back(end - at - name.size());
      // Steps over the separator; after the last piece this lands past the end and stops the loop.
      at = end + 2;
    }
    EXPECT_EQ(pieces, c.pieces);
  }
}

TEST(RetryBackoffTest, DoublesUpToTwoSecondsWithJitterAndStopsAtTheDeadline) {
  const BackoffClock::time_point now{};
  BackoffClock::duration backoff = 100ms;
  std::vector<Ms> delays;
  // 199 shows the draw taken mod 100: the second delay is 200 + 99. The base stops growing at
  // 2000, so the last two draws give 2001 and 2005.
  for (std::uint64_t r : {0, 199, 42, 7, 99, 1, 5}) {
    delays.push_back(std::chrono::duration_cast<Ms>(*retry_backoff(now, now + 1h, backoff, r)));
  }
  EXPECT_EQ(delays, (std::vector<Ms>{100ms, 299ms, 442ms, 807ms, 1699ms, 2001ms, 2005ms}));
  // The delay would be 2099 ms, but 150 ms are left.
  EXPECT_EQ(retry_backoff(now, now + 150ms, backoff, 99), Ms(150));
  EXPECT_EQ(retry_backoff(now + 1s, now + 1s, backoff, 0), std::nullopt);
}

TEST_F(CdnHttpTest, RefusedPostsTurnIntoCookieUploadsForTheRestOfTheChannel) {
  struct Case {
    const char* name;
    bool header_mode;
    std::vector<int> statuses;
    std::vector<std::pair<std::string, std::string>> requests;  // method, path
  };
  const Case cases[] = {
      {"405", false, {405, 200, 200}, {{"POST", "p0.bin"}, {"GET", "p0.bin"}, {"GET", "p1.bin"}}},
      {"403", false, {403, 200, 200}, {{"POST", "p0.bin"}, {"GET", "p0.bin"}, {"GET", "p1.bin"}}},
      {"up h", true, {200, 200}, {{"GET", "p0.bin"}, {"GET", "p1.bin"}}},
      {"accepted", false, {200, 200}, {{"POST", "p0.bin"}, {"POST", "p1.bin"}}},
  };
  // Each case gets a new edge and a new CdnHttp, since the switch to cookies lasts as long as the
  // channel does.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_log();
    edge = std::make_shared<Edge>();
    for (int status : c.statuses) edge->answers.push_back(with_status(status));
    auto http = make_http(c.header_mode);
    auto [tx, rx] = rt::channel<SharedRecord>(kUploadQueueCapacity);
    // At 3001 bytes the second record needs two cookie pieces, so the header comparison covers a
    // split cookie as well.
    const SharedRecord first = record_of(70), second = record_of(3001, 0x11);
    // Both records are queued before the uploader starts, so the queue must have room for two.
    ASSERT_TRUE(tx.try_send(first).has_value());
    ASSERT_TRUE(tx.try_send(second).has_value());
    auto task = rt::spawn(runtime->executor(), cdn_uploader(http, std::move(rx)));
    drive([&] { return seen().size() >= c.requests.size(); });
    { auto gone = std::move(tx); }
    // The sender was dropped just above, and the closed queue is what lets the uploader finish.
    drive([&] { return task.is_finished(); });
    EXPECT_TRUE(task.is_finished());

    const auto requests = seen();
    ASSERT_EQ(requests.size(), c.requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      SCOPED_TRACE(i);
      const Seen& r = requests[i];
      EXPECT_EQ(r.method, c.requests[i].first);
      EXPECT_EQ(r.url, std::string(kBase) + c.requests[i].second);
      // Chosen by the number in the url and not by the request's place in the list, because a
      // refused record is sent twice under the same name.
      const SharedRecord& record = r.url.ends_with("p0.bin") ? first : second;
      if (r.method == "POST") {
        EXPECT_EQ(r.headers, (EdgeHeaders{{"user-agent", kUa},
                                          {"accept", "*/*"},
                                          {"content-type", "application/octet-stream"},
                                          {"content-length", std::to_string(record->size())}}));
        EXPECT_EQ(r.body, record->size());
      } else {
        EXPECT_EQ(r.headers,
                  (EdgeHeaders{{"user-agent", kUa}, {"accept", "*/*"}, {"cookie", record_cookie(*record)}}));
        EXPECT_EQ(r.body, std::nullopt);
      }
      EXPECT_EQ(r.at, 0ms);  // a refused POST is repeated at once
    }
    // The switch is logged when a POST is refused; a channel that starts in header mode sends no
    // POST and so has nothing to log.
    EXPECT_EQ(logged("cdn: POST закрыт — отдаём вверх заголовками"), !c.header_mode && c.statuses[0] != 200);
    if (c.statuses[0] != 200) {
      EXPECT_TRUE(logged("cdn: запись вверх отвергнута: HTTP " + std::to_string(c.statuses[0])));
    }
  }
}

TEST_F(CdnHttpTest, AnUploadAnsweredWithAnErrorStatusEndsTheChannelAtOnce) {
  // The first record's upload is waited for; later ones run on their own, and a failed
  // one closes the queue all the same.
  for (std::size_t failing : {0u, 1u}) {
    SCOPED_TRACE(failing);
    edge = std::make_shared<Edge>();
    // Lets the first record through, so the error meets the second one.
    if (failing == 1) edge->answers.push_back(with_status(200));
    edge->answers.push_back(with_status(500));
    auto http = make_http(false);
    auto [tx, rx] = rt::channel<SharedRecord>(kUploadQueueCapacity);
    for (std::size_t i = 0; i <= failing; ++i) ASSERT_TRUE(tx.try_send(record_of(100)).has_value());
    auto task = rt::spawn(runtime->executor(), cdn_uploader(http, std::move(rx)));
    // A closed queue, seen from the sending side, is how the rest of the channel learns that the
    // uploader gave up.
    drive([&] { return tx.is_closed(); });
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(seen().size(), failing + 1);
    // The clock has not moved, so no retry pause was taken: an error status is final, unlike a
    // failed connection.
    EXPECT_EQ(elapsed(), 0ms);
    EXPECT_TRUE(logged("cdn: запись вверх отвергнута: HTTP 500"));
    EXPECT_TRUE(logged("cdn: запись вверх не ушла — канал считаем мёртвым"));
    drive([&] { return task.is_finished(); });
    EXPECT_TRUE(task.is_finished());
  }
}

TEST_F(CdnHttpTest, WithTheEdgeGoneAnUploadRetriesForTwentySeconds) {
  edge->down = true;
  auto http = make_http(false);
  // Gives up the ready connection, so the first attempt already has to connect.
  http->slot->forget(1);
  auto [tx, rx] = rt::channel<SharedRecord>(kUploadQueueCapacity);
  ASSERT_TRUE(tx.try_send(record_of(100)).has_value());
  auto task = rt::spawn(runtime->executor(), cdn_uploader(http, std::move(rx)));
  drive([&] { return tx.is_closed(); }, 60s);
  ASSERT_TRUE(tx.is_closed());

  // Pauses of 100, 200, 400, 800 and 1600 ms, then 2 s, each plus the draw mod 100;
  // the last one ends at the deadline, where one more attempt fails.
  std::vector<Ms> expected{0ms};
  Ms base = 100ms;
  // The first draws mod 100 are 0, 37, 74 and 11, so attempts come at 0, 100, 337, 811 and 1622
  // ms. The base doubles after each pause, as in retry_backoff.
  for (std::uint64_t draw = 0; expected.back() < 20s; ++draw) {
    const Ms delay = base + Ms(37 * draw % 100);
    expected.push_back(std::min<Ms>(expected.back() + delay, 20s));
    base = std::min<Ms>(2 * base, 2s);
  }
  EXPECT_EQ(connects(), expected);
  EXPECT_EQ(elapsed(), 20s);
  // No connection was made, so no request was ever sent.
  EXPECT_TRUE(seen().empty());
  EXPECT_TRUE(logged("cdn: запись вверх не ушла — канал считаем мёртвым"));
}

// A record as it stands in a download: a three-byte length, high byte first, then the body. A body
// of 40 gives 00 00 28 and 43 bytes in all.
Bytes framed(std::size_t body, std::uint8_t fill) {
  Bytes out{static_cast<std::uint8_t>(body >> 16), static_cast<std::uint8_t>(body >> 8),
            static_cast<std::uint8_t>(body)};
  out.resize(3 + body, fill);
  return out;
}

TEST_F(CdnHttpTest, DownloadsCutWholeRecordsAndAskFromTheSessionsExpected) {
  // Two whole records and the start of a third, split across chunks; the body ends there.
  const Bytes a = framed(40, 0xa1), b = framed(5, 0xb2), c = framed(30, 0xc3);
  Bytes body = a;
  body.insert(body.end(), b.begin(), b.end());
  body.insert(body.end(), c.begin(), c.begin() + 20);
  // The first chunk of 10 bytes stops inside record a, so the cutter has to join chunks. The
  // second holds the rest of a, all of b and 20 of the 33 bytes of c.
  edge->answers.push_back(
      with_body({Bytes(body.begin(), body.begin() + 10), Bytes(body.begin() + 10, body.end())}, false));
  // The second request gets a body that stays silent, which holds the downloader there while the
  // results are checked.
  edge->otherwise = with_body({}, true);
  draws->store(1);  // the pause after the first request is 37 ms
  auto http = make_http(false);
  auto [tx, rx] = rt::channel<Bytes>(kDownloadQueueCapacity);
  auto task = rt::spawn(runtime->executor(), cdn_downloader(http, std::move(tx)));
  drive([&] { return rx.size() == 2; }, 1s);
  // The pump took records 0-9 meanwhile.
  {
    std::lock_guard lock(http->session->lock);
    // The clock moves just inside drive, so the 37 ms pause cannot end before this is set, and the
    // next request has to ask from 10.
    http->session->state.expected = 10;
  }
  drive([&] { return seen().size() == 2; }, 1s);
  EXPECT_EQ(rx.try_recv(), a);
  EXPECT_EQ(rx.try_recv(), b);
  EXPECT_EQ(rx.try_recv().error(), rt::TryRecvError::Empty);  // the cut record never arrives

  const auto requests = seen();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].url, std::string(kBase) + "s0.m4s");
  EXPECT_EQ(requests[1].url, std::string(kBase) + "s10.m4s");
  EXPECT_EQ(requests[1].at, 37ms);
  for (const Seen& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.headers, (EdgeHeaders{{"user-agent", kUa},
                                      {"accept", "*/*"},
                                      {"accept-language", "ru-RU,ru;q=0.9,en-US;q=0.8,en;q=0.7"}}));
  }
  EXPECT_EQ(connects().size(), 0u);  // a body that simply ended keeps the connection

  // The pump gone, the downloader ends at once, though its long GET stays silent.
  { auto gone = std::move(rx); }
  // The limit of 5 s is far below the 120 s after which a silent answer is dropped, so that
  // timeout cannot be what ends the task.
  drive([&] { return task.is_finished(); }, 5s);
  EXPECT_TRUE(task.is_finished());
}

TEST_F(CdnHttpTest, AFailedDownloadIsLoggedAndRetriedOnANewConnection) {
  struct Case {
    const char* name;
    Answer answer;
    std::string line;
    Ms retried_at;
  };
  // Each case ends the first download in a different way. The too long record is just its three
  // length bytes, so it must be refused on the length alone, before any body arrives. The silent
  // one delivers a whole record first and is given up 120 s later.
  const Case cases[] = {
      {"gone", with_status(410), "cdn: долгий ответ закончился: протокол: cdn: сессия на ноде потеряна", 0ms},
      {"bad gateway", with_status(502),
       "cdn: долгий ответ закончился: протокол: cdn: CDN не отдал поток (HTTP 502)", 0ms},
      {"silent", with_body({framed(3, 1)}, true),
       "cdn: долгий ответ закончился: вышло время: cdn: долгий ответ замолчал", 120s},
      {"too long", with_body({Bytes{0xff, 0xff, 0xfe}}, false),
       "cdn: долгий ответ закончился: протокол: cdn: запись длиннее предела", 0ms},
      {"not carried", not_carried(), "cdn: долгий ответ закончился: cdn: GET не ушёл: сброс", 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_log();
    edge = std::make_shared<Edge>();
    edge->answers.push_back(c.answer);
    edge->otherwise = with_body({}, true);
    draws->store(0);
    // The silent case moves the clock by 120 s, so times are counted afresh. This has to come
    // before make_http, which copies t0 into its sender.
    t0 = clock.now();
    auto http = make_http(false);
    auto [tx, rx] = rt::channel<Bytes>(kDownloadQueueCapacity);
    auto task = rt::spawn(runtime->executor(), cdn_downloader(http, std::move(tx)));
    // The limit must lie beyond 120 s, or the silent case would never reach its timeout.
    drive([&] { return seen().size() == 2; }, 200s);
    ASSERT_EQ(seen().size(), 2u);
    EXPECT_TRUE(logged(c.line)) << log.messages().back();
    EXPECT_EQ(seen()[1].url, std::string(kBase) + "s0.m4s");
    EXPECT_EQ(seen()[1].at, c.retried_at);  // the first draw is 0
    // Exactly one connect, at the moment of the retry: the failed connection is not used again,
    // whereas a body that simply ends keeps its connection.
    EXPECT_EQ(connects(), std::vector<Ms>{c.retried_at});
    // The downloader is still waiting on its silent second answer, so its handle is let go before
    // the next case.
    task = {};
  }
}

}  // namespace
}  // namespace kuvo_transport::cdn
