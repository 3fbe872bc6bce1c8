// The edge connection's set-up on the manual clock, with scripted TCP and TLS steps: an
// edge that finishes TLS and then says nothing must not hold the set-up (and with it
// the slot's connect lock) past the handshake limit.
#include "kuvo-transport/cdn/edge_connection.h"

#include <gtest/gtest.h>

#include <thread>

#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-common/runtime/runtime.h"
#include "kuvo-common/runtime/task.h"
#include "kuvo-transport/h2/tests/settings_then_silence.h"
#include "tests/lib/clock_at_rest.h"

namespace kuvo_transport::cdn {
namespace {

namespace rt = kuvo_common::runtime;
using kuvo_common::EngineErrorKind;
using kuvo_common::EngineResult;
using namespace std::chrono_literals;

using testing::PeerH2;

asio::awaitable<EngineResult<TlsSession>> scripted_tls(rt::ManualClock* clock, rt::Clock::Duration takes,
                                                       PeerH2 edge) {
  co_await clock->sleep_for(takes);
  co_return TlsSession{std::make_unique<testing::SettingsThenSilence>(edge), "h2"};
}

struct Outcome {
  std::optional<EngineResult<std::shared_ptr<EdgeSender>>> result;  // none: still waiting
  rt::Clock::Duration at{};
};

// Runs one set-up, moving the clock to the next deadline whenever the set-up sleeps on
// it. A set-up that waits on nothing the clock can end is left unfinished.
Outcome connect_on(rt::Runtime& runtime, rt::ManualClock& clock, EdgeDialer dialer) {
  CdnChannelSettings settings;
  settings.edge = {kuvo_common::IpAddr::v4(192, 0, 2, 1), 443};
  settings.host = "edge.test";
  const rt::Clock::Instant t0 = clock.now();
  auto out = std::make_shared<Outcome>();
  auto body = [](CdnChannelSettings s, EdgeDialer d, std::shared_ptr<Outcome> o) -> asio::awaitable<void> {
    auto result = co_await connect_cdn_edge(std::move(s), std::move(d));
    o->result.emplace(std::move(result));
  };
  rt::Task<void> task = rt::spawn(runtime.executor(), body(settings, std::move(dialer), out));
  kuvo_test::drive_clock(
      clock, [&] { return task.is_finished(); }, std::chrono::hours(24), 20);
  for (int i = 0; i < 500 && !task.is_finished(); ++i) std::this_thread::sleep_for(1ms);
  if (task.is_finished()) out->at = clock.now() - t0;
  return std::move(*out);
}

TEST(EdgeConnectionSetUp, TheHandshakeLimitCoversTheEdgesSettings) {
  struct Case {
    const char* name;
    rt::Clock::Duration tls;  // how long the TLS step takes
    PeerH2 edge;              // what the edge does after TLS
    bool connects;
    rt::Clock::Duration at;  // when the set-up ends
  };
  const Case cases[] = {
      {"SETTINGS at once", 1s, PeerH2::Settings, true, 1s},
      {"silent after a quick TLS step", 1s, PeerH2::Silent, false, 8s},
      {"silent after a slow TLS step: one limit from the TLS start", 5s, PeerH2::Silent, false, 8s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = rt::Runtime::create(2).value();
    rt::ManualClock clock;
    EdgeDialer dialer;
    dialer.tcp = [](kuvo_common::SocketAddr) -> asio::awaitable<EngineResult<asio::ip::tcp::socket>> {
      co_return asio::ip::tcp::socket(co_await asio::this_coro::executor);
    };
    dialer.tls = [&clock, &c](asio::ip::tcp::socket, std::string) {
      return scripted_tls(&clock, c.tls, c.edge);
    };
    dialer.executor = runtime->executor();
    dialer.clock = &clock;

    Outcome o = connect_on(*runtime, clock, std::move(dialer));
    ASSERT_TRUE(o.result) << "the set-up still waits with nothing on the clock to end it";
    if (c.connects) {
      EXPECT_TRUE(o.result->has_value()) << kuvo_common::fmt_engine_error(o.result->error());
    } else {
      ASSERT_FALSE(o.result->has_value());
      EXPECT_EQ(o.result->error().kind(), EngineErrorKind::Protocol);
      EXPECT_EQ(o.result->error().detail(), "cdn: HTTP/2 не поднялся: timed out");
    }
    EXPECT_EQ(o.at, c.at);
  }
}

}  // namespace
}  // namespace kuvo_transport::cdn
