// Connecting, disconnecting and the connection state on the controller: the service is
// the fake kuvocore in its silent mode (it records every line and never answers; the
// test answers in its place), request threads wait until the test lets them run, the
// account server is a table of stand-in calls, and time is the manual clock.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <deque>
#include <map>

#include <nlohmann/json.hpp>

#include "src/core/app/app_controller.h"
#include "src/core/connection/connect_flow.h"
#include "src/core/connection/connection_data.h"
#include "src/core/connection/exit_heartbeat.h"
#include "src/core/connection/service_events.h"
#include "src/core/connection/usage_report.h"
#include "src/core/desktop/clipboard_links.h"
#include "src/core/locations/location_flow.h"
#include "src/core/loop/manual_timer_service.h"
#include "src/core/records/routing.h"
#include "src/core/tests/link_harness.h"
#include "src/core/tests/queue_loop.h"
#include "src/core/tests/recording_tools.h"
#include "src/core/tests/scoped_environment.h"
#include "src/core/tests/temp_folder.h"
#include "src/core/tests/test_application.h"
#include "src/core/thread/small_thread.h"
#include "src/core/window/headless_window_host.h"
#include "src/i18n/lookup.h"

namespace kuvo_client {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::LogFile;
using testing::QueueLoop;
using testing::ScopedEnvironment;
using testing::TempFolder;

using KeyReply = AccountServer::Reply<std::string>;

// The location selected at the start of each test, and the id a key request must carry unless a
// test changes asked_id.
constexpr std::int64_t kId = 7;

Country location(std::int64_t id, std::string name) {
  Country country;
  country.id = id;
  country.name = std::move(name);
  country.city = "City";
  return country;
}

// The service's readers may post after a test ended: each test's loop stays alive.
QueueLoop& lasting_loop() {
  // The list and its loops are never freed, so a late post from a reader thread still finds a
  // valid object, at the cost of one small leak per test.
  static auto* loops = new std::vector<QueueLoop*>;
  loops->push_back(new QueueLoop);
  return *loops->back();
}

// Gives each test a running fake service and a controller whose outside world is under the test's
// control. A typical test calls an action, lets the held request threads run, reads the lines the
// service got, and then plays the service's part with a reply or an event. Nothing moves between
// these steps by itself, so the order of the calls in a test is the order of events it describes.
class ConnectFlowTest : public ::testing::Test {
 protected:
  ConnectFlowTest() {
    LogFile::get();
    ::setenv("FAKE_CORE_RECORD", record.path().c_str(), 1);
    ::setenv("FAKE_CORE_MODE", "silent", 1);
    // Each request is noted with its time since the start of the test, which lets a test compare
    // the whole retry schedule, and its account, device and location are checked on the spot.
    server->country_key = [this](const std::string& code, const std::string& device, std::int64_t id) {
      key_asked.push_back(clock.monotonic_now() - started);
      EXPECT_EQ(code + " " + device + " " + std::to_string(id),
                "1234567890123456 dev-1 " + std::to_string(asked_id));
      // With no reply prepared, the server counts as unreachable; a test about lost connections
      // therefore prepares nothing.
      if (key_replies.empty()) return KeyReply(std::unexpected(ApiError{ApiErrorKind::Network, "down"}));
      KeyReply reply = key_replies.front();
      key_replies.pop_front();
      return reply;
    };
    server->heartbeat = [this](const std::string&, const std::string&) {
      ++heartbeats;
      return KeyReply(std::string());
    };
    // Looking up an id that was never stored yields an empty string, which stands for "no saved
    // key".
    server->saved_country_key = [this](std::int64_t id) { return kept[id]; };
    server->store_country_key = [this](std::int64_t id, const std::string& key) { kept[id] = key; };
    window = std::make_shared<HeadlessMainWindow>();
    controller = std::make_shared<AppController>(ControllerServices{.loop = loop,
                                                                    .timers = timers,
                                                                    .clock = clock,
                                                                    .poll_clock = poll_clock,
                                                                    .core_program = KUVO_FAKE_CORE,
                                                                    .usable_screen_size = {},
                                                                    .window_host = nullptr,
                                                                    .account_server = server},
                                                 window);
    // The work is only kept, not run, so a test decides when the server answers. Returning false
    // plays a system that cannot start another thread.
    controller->requests.set_thread_starter([this](std::function<void()> work) {
      if (!threads_start) return false;
      threads.push_back(std::move(work));
      return true;
    });
    controller->account.code = "1234567890123456";
    controller->account.device_id = "dev-1";
    controller->routing = default_routing();
    controller->selected_location = location(kId, "Seven");
    AppControllerSlot::install(controller);
    // The service inherits its environment when it is started, so the two variables for the fake
    // must already be set at this point.
    EXPECT_TRUE(controller->link.start_core());
    started = clock.monotonic_now();
  }
  ~ConnectFlowTest() override {
    controller->quitting = true;
    AppControllerSlot::clear();
    ::unsetenv("FAKE_CORE_RECORD");
    ::unsetenv("FAKE_CORE_MODE");
  }

  // Lets every request thread started so far run, then runs what they posted.
  void run_threads() {
    // Work is taken off the queue before it runs, because it may start further work. Threads
    // started by the posted results in the second loop are left for the next call, so a test that
    // follows such a chain has to call this again.
    while (!threads.empty()) {
      auto work = std::move(threads.front());
      threads.pop_front();
      work();
    }
    while (loop.wait_queued(1, 0ms)) ASSERT_TRUE(loop.run(1));
  }
  void advance(std::chrono::milliseconds step) { timers.advance(step); }

  // The lines the service received since the last call. A ping goes last and is waited
  // for, so a line that was not sent is known to be absent.
  std::vector<json> sent() {
    // The service must be running here, since its process id names the file with the recorded
    // lines. The ping is taken out of the result and marks how far the file has to be read.
    controller->link.send_core_request("ping", nullptr);
    std::vector<json> lines;
    // Another process writes the file, so it is read again every 10 ms for up to about 5 s. If the
    // ping never shows up, the lines found so far are returned.
    for (int i = 0; i < 500; ++i) {
      // Each pass reads the file from its beginning, so the lines of the pass before must go or
      // they would be counted twice.
      lines.clear();
      const std::string text =
          testing::read_file(record.path() / (std::to_string(*controller->link.service_pid()) + ".stdin"));
      std::size_t start = 0;
      bool pinged = false;
      // A line counts only once its newline is there; a half-written last line is left for the
      // next pass instead of failing in the parser.
      for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const json line = json::parse(text.substr(start, end - start));
        if (line["id"].get<std::uint64_t>() <= seen_id) continue;
        if (line["method"] == "ping")
          pinged = true;
        else
          lines.push_back(line);
      }
      if (pinged) break;
      std::this_thread::sleep_for(10ms);
    }
    for (const json& line : lines) seen_id = std::max(seen_id, line["id"].get<std::uint64_t>());
    // This relies on ids being handed out one by one. With requests 4 and 5 returned, the ping had
    // 6, and the next call starts after it; with no lines at all, the ping alone moves the mark by
    // one.
    seen_id += 1;  // the ping
    return lines;
  }
  std::vector<std::string> methods(const std::vector<json>& lines) {
    std::vector<std::string> names;
    for (const json& line : lines) names.push_back(line["method"]);
    return names;
  }
  // The reply is handled directly on the calling thread, under the link's current generation, so a
  // test can check its effect on the next line.
  void answer(const json& request, json result, std::string error = {}) {
    handle_core_message(*controller, controller->link.generation(),
                        CoreReply{request["id"].get<std::uint64_t>(), std::move(result), std::move(error)});
  }
  void event(const std::string& word) {
    handle_core_message(*controller, controller->link.generation(), CoreStateEvent{word});
  }
  // The word is read from the window and not from the controller, so the tests also cover that a
  // change of state is published.
  std::string shown() { return window->app_state().connection_state().toStdString(); }
  std::string toast() { return window->app_state().toast_text().toStdString(); }
  std::string text(const char* key) { return std::string(kuvo::i18n::translate(controller->language, key)); }

  // The controller is declared after the clock, timers, loop and server it was given, so it is
  // released before them. The folder and the server also have to exist when the constructor body
  // uses them.
  testing::TestApplication application;
  TempFolder home;
  ScopedEnvironment environment{{{"HOME", home.path().string()}}};
  TempFolder record;
  QueueLoop& loop = lasting_loop();
  ManualClock clock;
  ManualTimerService timers{clock};
  kuvo_common::SystemPollClock poll_clock;
  std::shared_ptr<AccountServer> server = std::make_shared<AccountServer>();
  std::deque<std::function<void()>> threads;
  bool threads_start = true;
  std::deque<KeyReply> key_replies;
  std::vector<std::chrono::nanoseconds> key_asked;
  std::int64_t asked_id = kId;
  int heartbeats = 0;
  std::map<std::int64_t, std::string> kept;
  std::shared_ptr<HeadlessMainWindow> window;
  std::shared_ptr<AppController> controller;
  std::chrono::steady_clock::time_point started;
  std::uint64_t seen_id = 0;
};

TEST_F(ConnectFlowTest, SlowServerStartsOnTheSavedKeyAndSwapsALateDifferentOne) {
  const struct {
    const char* late_key;
    bool tunnel_up;
    bool swapped;
  } cases[] = {
      {"vless://fresh", true, true},
      {"vless://saved", true, false},   // the same key: nothing more
      {"vless://fresh", false, false},  // not up yet: only cached
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.late_key + std::string(c.tunnel_up ? " up" : " not up"));
    kept[kId] = "vless://saved";
    // The reply is ready, but it arrives only when the held thread runs further down; until then
    // the server looks slow.
    key_replies = {KeyReply(std::string(c.late_key))};
    const auto mark = LogFile::get().mark();
    connect_selected(*controller);
    EXPECT_EQ(shown(), "connecting");
    // The two steps meet the limit exactly: nothing may be sent at 299 ms, and the connect must be
    // there at 300 ms.
    advance(299ms);
    EXPECT_TRUE(methods(sent()).empty());
    advance(1ms);
    const auto first = sent();
    ASSERT_EQ(methods(first), std::vector<std::string>{"connect"});
    EXPECT_EQ(first[0]["params"], (json{{"link", "vless://saved"},
                                        {"mode", "everywhere"},
                                        {"apps", json::array()},
                                        {"sites", {"preset:all_ru"}},
                                        {"reload", false}}));
    EXPECT_NE(LogFile::get().since(mark).find("бэкенд не ответил за 0,3 с, поднимаюсь по сохранённому ключу"),
              std::string::npos);
    answer(first[0], {{"ok", true}, {"foreign_proxy", nullptr}});
    // The good reply alone already shows "connected", while the tunnel counts as up only after the
    // event. The third case lives in that gap: the word is the same, yet a different key must not
    // be sent.
    if (c.tunnel_up) event("connected");
    EXPECT_EQ(shown(), "connected");
    EXPECT_TRUE(controller->traffic_timer->active());

    advance(1200ms);
    run_threads();  // the fresh key, 1.5 s after the attempt
    // The late key is stored in all three cases, so the next attempt has it even when this tunnel
    // keeps the old one.
    EXPECT_EQ(kept[kId], c.late_key);
    const auto later = sent();
    EXPECT_EQ(LogFile::get().since(mark).find("ключ на ноде сменился") != std::string::npos, c.swapped);
    if (c.swapped) {
      ASSERT_EQ(methods(later), std::vector<std::string>{"connect"});
      EXPECT_EQ(later[0]["params"]["link"], c.late_key);
      // The first connect carried false here; true marks the swap as a change to a tunnel that is
      // already running.
      EXPECT_EQ(later[0]["params"]["reload"], true);
    } else {
      EXPECT_TRUE(methods(later).empty());
    }
    disconnect_tunnel(*controller);
    event("disconnected");
    // The disconnect line is read and dropped, otherwise the next case would find it where it
    // expects that nothing was sent.
    sent();
    run_threads();
  }
}

TEST_F(ConnectFlowTest, FreshKeyFirstIsUsedAndKept) {
  kept[kId] = "vless://saved";
  key_replies = {KeyReply(std::string("vless://fresh"))};
  connect_selected(*controller);
  // No time has passed since the attempt began, so the fresh key wins although a saved one is at
  // hand.
  run_threads();
  const auto lines = sent();
  ASSERT_EQ(methods(lines), std::vector<std::string>{"connect"});
  EXPECT_EQ(lines[0]["params"]["link"], "vless://fresh");
  EXPECT_EQ(kept[kId], "vless://fresh");
  // The service has not answered the connect yet, so this heartbeat does not depend on its reply.
  EXPECT_EQ(heartbeats, 1);
  advance(1s);
  EXPECT_TRUE(methods(sent()).empty()) << "the 0.3 s timer is stopped once the key was used";
}

TEST_F(ConnectFlowTest, UnreachableServerIsRetriedUntilTenSecondsThenFails) {
  connect_selected(*controller);
  // The clock moves in 100 ms steps so that each retry is noted at its due time. The bound of 120
  // steps, or 12 s, ends the loop if the attempt never gives up.
  for (int step = 0; step < 120 && controller->state_word == "connecting"; ++step) {
    run_threads();
    advance(100ms);
  }
  std::vector<std::chrono::nanoseconds> expected{0ms, 400ms, 1200ms};
  // Adds 2200, 3200 and so on up to 10200 ms. The request at 9200 ms fails while the ten seconds
  // are still running, so one more follows, and its failure ends the attempt.
  for (auto at = 2200ms; at <= 10200ms; at += 1000ms) expected.push_back(at);
  EXPECT_EQ(key_asked, expected) << "no 0.3 s fallback without a saved key; pauses 0.4, 0.8, then 1 s";
  EXPECT_EQ(shown(), "disconnected");
  EXPECT_EQ(toast(), text("err_network"));
  EXPECT_FALSE(controller->tunnel_wanted);
  // The service was never asked to connect, so giving up does not send it a disconnect either.
  EXPECT_TRUE(methods(sent()).empty());
}

TEST_F(ConnectFlowTest, NetworkFailureUsesTheSavedKeyAtOnceAndOtherRefusalsShow) {
  // A saved key helps only when the network is at fault: a refusal for the subscription is shown
  // although a key is kept. A server message is shown word for word, and an empty one falls back
  // to the general link error.
  const struct {
    ApiError error;
    const char* saved;
    std::string link_or_toast;
  } cases[] = {
      {{ApiErrorKind::NoNetwork, ""}, "vless://saved", "vless://saved"},
      {{ApiErrorKind::SubscriptionRequired, ""}, "vless://saved", text("err_subscription_required")},
      {{ApiErrorKind::Server, "Сервер занят"}, "", "Сервер занят"},
      {{ApiErrorKind::Server, ""}, "", text("err_link")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message);
    kept[kId] = c.saved;
    key_replies = {KeyReply(std::unexpected(c.error))};
    connect_selected(*controller);
    // The clock stands still in this test, so the saved key is used because of the failure and not
    // because the 0.3 s ran out.
    run_threads();
    const auto lines = sent();
    if (c.link_or_toast.starts_with("vless://")) {
      ASSERT_EQ(methods(lines), std::vector<std::string>{"connect"});
      EXPECT_EQ(lines[0]["params"]["link"], c.link_or_toast);
      answer(lines[0], {{"ok", false}, {"superseded", true}});
    } else {
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(toast(), c.link_or_toast);
      EXPECT_EQ(shown(), "disconnected");
    }
    disconnect_tunnel(*controller);
    sent();
  }
}

TEST_F(ConnectFlowTest, ServiceRefusalDisconnectsAndShowsWhy) {
  // The rows give the order in which a reason is chosen: the toast key wins over the error text,
  // the error text is shown as it is, and a bare refusal gets the link error. When the request
  // itself failed, its error text is not shown and the tunnel error stands in.
  const struct {
    json result;
    std::string error;
    std::string toast;
  } cases[] = {
      {{{"ok", false}, {"toast_key", "err_adapter_busy"}, {"error", "busy"}}, "", text("err_adapter_busy")},
      {{{"ok", false}, {"error", "tun: boom"}}, "", "tun: boom"},
      {{{"ok", false}}, "", text("err_link")},
      {nullptr, "ядро не отвечает", text("err_tunnel_failed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toast);
    key_replies = {KeyReply(std::string("vless://k"))};
    connect_selected(*controller);
    run_threads();
    const auto lines = sent();
    ASSERT_EQ(methods(lines), std::vector<std::string>{"connect"});
    answer(lines[0], c.result, c.error);
    // After a refusal the service is still told to disconnect, so both sides end in the same
    // state.
    EXPECT_EQ(methods(sent()), std::vector<std::string>{"disconnect"});
    EXPECT_EQ(toast(), c.toast);
    EXPECT_EQ(shown(), "disconnected");
    EXPECT_FALSE(controller->connect_active);
    EXPECT_FALSE(controller->tunnel_wanted);
  }
}

TEST_F(ConnectFlowTest, DisconnectWhileWaitingSendsNoConnect) {
  connect_selected(*controller);
  disconnect_tunnel(*controller);
  EXPECT_EQ(shown(), "disconnecting");
  key_replies = {KeyReply(std::string("vless://k"))};
  // The key request was already waiting when the user disconnected. Its good reply now belongs to
  // an attempt that is over and must not bring up a tunnel.
  run_threads();
  EXPECT_EQ(methods(sent()), std::vector<std::string>{"disconnect"});
  EXPECT_EQ(shown(), "disconnecting") << "the attempt ended superseded: nothing shown";
  event("disconnected");
  EXPECT_EQ(shown(), "disconnected");
}

TEST_F(ConnectFlowTest, DisconnectedEventBeforeTheOkReplyStaysDisconnected) {
  key_replies = {KeyReply(std::string("vless://k"))};
  connect_selected(*controller);
  run_threads();
  const auto lines = sent();
  ASSERT_EQ(methods(lines), std::vector<std::string>{"connect"});
  event("connecting");
  event("disconnected");  // the engine stopped before the reply was written
  // This reply belongs to a live attempt and says yes, yet the stop was reported first. Taking the
  // reply at its word would show a connection that no longer exists and leave the traffic timer
  // running.
  answer(lines[0], {{"ok", true}});
  EXPECT_EQ(shown(), "disconnected");
  EXPECT_FALSE(controller->traffic_timer->active());
  EXPECT_FALSE(controller->connect_active);
}

TEST_F(ConnectFlowTest, ThreadlessKeyRequestEndsWithALinkError) {
  threads_start = false;
  // The failure is reported within this very call, as there is no thread whose result could be
  // posted later.
  connect_selected(*controller);
  EXPECT_EQ(shown(), "disconnected");
  EXPECT_EQ(toast(), text("err_link"));
}

TEST_F(ConnectFlowTest, RejectedKeysRefreshAtMostEveryTwentySeconds) {
  // More replies are prepared than needed, so an extra refresh would succeed and show in the count
  // instead of passing as a network failure.
  key_replies.assign(3, KeyReply(std::string("vless://k")));
  controller->tunnel_wanted = true;
  event("connected");
  const auto mark = LogFile::get().mark();
  on_key_rejected(*controller);
  run_threads();
  advance(5s);
  // Only 5 s after the refresh, this rejection is logged but asks for no key.
  on_key_rejected(*controller);
  run_threads();
  EXPECT_EQ(key_asked.size(), 1u);
  const std::string log = LogFile::get().since(mark);
  EXPECT_NE(log.find("нода не приняла ключ — беру свежий и подменяю на живом туннеле"), std::string::npos);
  EXPECT_NE(log.find("нода не приняла ключ — свежий брали только что, жду"), std::string::npos);
  advance(20s);  // 25 s after the first
  // The live tunnel is declared again so that the third rejection meets the same conditions as the
  // first.
  controller->tunnel_wanted = true;
  event("connected");
  on_key_rejected(*controller);
  run_threads();
  EXPECT_EQ(key_asked.size(), 2u);
}

TEST_F(ConnectFlowTest, TwoRestartsWithinTheDelayReconnectOnce) {
  key_replies.assign(3, KeyReply(std::string("vless://k")));
  event("connected");
  on_need_restart(*controller);
  advance(500ms);
  on_need_restart(*controller);
  // The second restart begins the 700 ms delay anew: it came at 500 ms, so nothing may happen at
  // 1199 ms and one reconnect follows at 1200 ms. Counted from the first restart, the request
  // would already have gone out at 700 ms.
  advance(699ms);
  run_threads();
  EXPECT_TRUE(key_asked.empty());
  advance(1ms);
  run_threads();
  EXPECT_EQ(key_asked.size(), 1u);
  const auto lines = sent();
  ASSERT_EQ(methods(lines), std::vector<std::string>{"connect"});
  EXPECT_EQ(lines[0]["params"]["reload"], true);
  // A timer left over from the first restart would fire in this time and ask for a second key.
  advance(2s);
  run_threads();
  EXPECT_EQ(key_asked.size(), 1u);
}

TEST_F(ConnectFlowTest, FailedSwitchRestoresThePreviousChoiceAfterSwitchingWasShown) {
  controller->tunnel_wanted = true;
  event("connected");
  asked_id = 9;
  // The refusal is for the new location only; the tunnel to the old one stays up, which is why the
  // test ends on "connected".
  key_replies = {KeyReply(std::unexpected(ApiError{ApiErrorKind::DeviceLimit, ""}))};
  select_location(*controller, location(9, "Nine"), true);
  EXPECT_EQ(shown(), "switching");
  EXPECT_EQ(controller->selected_location->id, 9);
  advance(300ms);
  run_threads();
  EXPECT_EQ(toast(), text("err_device_limit"));
  EXPECT_EQ(controller->selected_location->id, kId) << "restored";
  EXPECT_EQ(window->app_state().selected_server_id(), kId);
  EXPECT_EQ(shown(), "switching") << "shown 0.9 s in all";
  // The refusal came at 300 ms, so this step reaches 899 ms and the next one 900 ms, where the
  // word is let go. The choice itself went back at once, without waiting for that.
  advance(599ms);
  EXPECT_EQ(shown(), "switching");
  advance(1ms);
  EXPECT_EQ(shown(), "connected");
}

TEST_F(ConnectFlowTest, StateEventsDriveTheWord) {
  // While "switching" is shown, the service's progress words do not replace it, but a stop does.
  // The empty word and "stopped" both end in "disconnected", so a stop does not need one fixed
  // word.
  const struct {
    const char* before;
    const char* word;
    const char* after;
  } cases[] = {
      {"disconnected", "connecting", "connecting"},
      {"switching", "connecting", "switching"},
      {"connecting", "connected", "connected"},
      {"switching", "connected", "switching"},
      {"connected", "", "disconnected"},
      {"switching", "stopped", "disconnected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " + " + c.word);
    set_connection_state(*controller, c.before);
    // A problem is planted before each event to see that it is cleared when the tunnel goes down
    // and kept otherwise.
    controller->problem_key = "warn_x";
    event(c.word);
    EXPECT_EQ(shown(), c.after);
    // This follows the service's word and not the shown one: after "switching" and "connected" the
    // tunnel is up although the window still says "switching".
    EXPECT_EQ(controller->link.tunnel_up, std::string(c.word) == "connected");
    const bool down = std::string(c.after) == "disconnected";
    EXPECT_EQ(controller->problem_key.empty(), down);
    if (std::string(c.word) == "connected") {
      EXPECT_TRUE(controller->connect_active && controller->tunnel_wanted);
    }
    if (down) {
      EXPECT_FALSE(controller->connect_active || controller->tunnel_wanted);
    }
  }
}

TEST_F(ConnectFlowTest, DisconnectTellsTheServerOfflineOnlyWhileNothingNewerBegan) {
  int offline = 0;
  server->offline_heartbeat = [&](const std::string& code, const std::string& device) {
    EXPECT_EQ(code + " " + device, "1234567890123456 dev-1");
    ++offline;
  };
  disconnect_tunnel(*controller);
  auto lines = sent();
  ASSERT_EQ(methods(lines), std::vector<std::string>{"disconnect"});
  answer(lines[0], {{"ok", true}});
  run_threads();
  EXPECT_EQ(offline, 1);

  disconnect_tunnel(*controller);
  lines = sent();
  connect_selected(*controller);  // a newer attempt before the reply
  // The same good reply as before, but a new attempt has begun; reporting offline now would
  // contradict the connection being made.
  answer(lines[0], {{"ok", true}});
  run_threads();
  EXPECT_EQ(offline, 1);
}

// The exit heartbeat runs once, after the service has ended, on a small thread of its
// own that quitting waits for: nothing is posted back, the request table is not used.
TEST_F(ConnectFlowTest, QuitTellsTheServerOfflineOnceAndWaitsForIt) {
  // Filled in on the heartbeat's own thread and checked after quitting has returned, so what was
  // true during the call is kept here.
  struct Call {
    std::string fields;
    bool service_ended = false;
    bool ui_thread = false;
    std::size_t stack = 0;
  };
  std::vector<Call> calls;
  std::atomic<bool> finished = false;
  const auto ui_thread = std::this_thread::get_id();
  server->offline_heartbeat = [&](const std::string& code, const std::string& device) {
    // A missing process id means the service has ended, which must be the case before the server
    // is told.
    Call call{code + " " + device, !controller->link.service_pid(), std::this_thread::get_id() == ui_thread};
    pthread_attr_t attributes;
    if (::pthread_getattr_np(::pthread_self(), &attributes) == 0) {
      ::pthread_attr_getstacksize(&attributes, &call.stack);
      ::pthread_attr_destroy(&attributes);
    }
    calls.push_back(call);
    std::this_thread::sleep_for(100ms);  // a quit that does not wait has gone on by now
    finished = true;
  };
  shutdown_core(*controller);
  EXPECT_TRUE(finished) << "quitting went on before the heartbeat ended";
  // Quitting a second time must not report offline again; the single call is checked below.
  shutdown_core(*controller);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].fields, "1234567890123456 dev-1");
  EXPECT_TRUE(calls[0].service_ended);
  EXPECT_FALSE(calls[0].ui_thread);
  EXPECT_EQ(calls[0].stack, kRequestThreadStack);
  // The starter in the fixture would have kept the work here, so an empty queue shows that the
  // heartbeat did not go through the request threads.
  EXPECT_TRUE(threads.empty());
}

TEST_F(ConnectFlowTest, QuitWhileLoggedOutOrWithoutTheCallSendsNothing) {
  int offline = 0;
  server->offline_heartbeat = [&](const std::string&, const std::string&) { ++offline; };
  controller->account.code.clear();
  // Without an account code there is nobody to report as offline, even though the call itself is
  // available.
  shutdown_core(*controller);
  EXPECT_EQ(offline, 0);

  // No offline call in the table, or no table: quitting just goes on.
  send_offline_heartbeat_at_exit(std::make_shared<AccountServer>(), "1234567890123456", "dev-1");
  send_offline_heartbeat_at_exit(nullptr, "1234567890123456", "dev-1");
}

// The connect control without an active subscription opens the subscription page in
// the browser instead of connecting; with one (or before the first answer) it connects.
TEST_F(ConnectFlowTest, ConnectControlWithoutSubscriptionOpensItsPage) {
  TempFolder bin;
  TempFolder tools_record;
  // The fake comes first and the inherited PATH follows, so it is found before an installed
  // xdg-open.
  ScopedEnvironment path{{{"PATH", bin.path().string() + ":" + std::getenv("PATH")}}};
  testing::add_recording_tool(bin.path(), tools_record.path(), "xdg-open");
  controller->subscription_state = 0;
  event("disconnected");
  toggle_connection(*controller);
  EXPECT_EQ(testing::recorded_by_tool(tools_record.path(), "xdg-open"),
            "xdg-open " + subscription_url("1234567890123456", "dev-1") + "|");
  run_threads();
  // A connect that was merely put off would start within this time, so the checks below cover
  // delayed attempts as well.
  advance(kKeyRequestDeadline);
  run_threads();
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(key_asked.empty());
  EXPECT_FALSE(controller->connect_active || controller->tunnel_wanted);
  EXPECT_EQ(shown(), "disconnected");

  // 1 is an active subscription and -1 one that is not known yet; only 0 sends the user to the
  // page.
  for (const int state : {1, -1}) {
    SCOPED_TRACE(state);
    controller->subscription_state = state;
    key_replies.push_back(KeyReply("vless://k@h:443"));
    toggle_connection(*controller);
    run_threads();
    EXPECT_EQ(methods(sent()), std::vector<std::string>{"connect"});
    disconnect_tunnel(*controller);
    // Reading the disconnect line here also removes it, so the next round finds nothing but its
    // own connect.
    answer(sent().at(0), {{"ok", true}});
    // Without this event the next toggle would not start from a disconnected state.
    event("disconnected");
    key_asked.clear();
  }
}

TEST_F(ConnectFlowTest, LogOutDisconnectsWithoutWaitingAndForgetsTheAccount) {
  int offline = 0;
  bool keys_cleared = false;
  server->offline_heartbeat = [&](const std::string&, const std::string&) { ++offline; };
  server->clear_country_keys = [&] { keys_cleared = true; };
  controller->tunnel_wanted = true;
  event("connected");
  log_out(*controller);
  // The service's disconnect is left unanswered, so whatever is reported to the server here did
  // not wait for it.
  run_threads();
  EXPECT_EQ(methods(sent()), std::vector<std::string>{"disconnect"});
  EXPECT_EQ(offline, 1) << "no reply awaited";
  EXPECT_TRUE(keys_cleared);
  EXPECT_TRUE(controller->account.code.empty());
  EXPECT_EQ(controller->account.device_id, "dev-1");
  EXPECT_FALSE(controller->selected_location);
  EXPECT_EQ(shown(), "disconnected");
  EXPECT_EQ(window->app_state().screen(), "welcome");
  // The selection went with the account, so connecting stops at the missing location and says so.
  connect_selected(*controller);
  EXPECT_EQ(toast(), text("err_no_region"));
}

TEST(TrafficCount, GrowthBecomesWholeMegabytesAndFallingCountersCountWhole) {
  ManualClock clock;
  ManualTimerService timers(clock);
  ConnectionData data(timers);
  // Nothing is reported in this test, so the total only grows: 3.5, 3.5, 3.75 and 4.5 MiB give 3,
  // 3, 3 and 4 whole ones. After a fall, the new reading counts in full as growth. In the last row
  // the sum would overflow, so it stops at the largest value.
  const struct {
    std::int64_t up, down;
    std::int64_t megabytes;  // to report after this poll
  } polls[] = {
      {3 * kMiB, kMiB / 2, 3},  // +3.5 MiB
      {3 * kMiB, kMiB / 2, 3},  // nothing new: the 3 MiB are still unreported
      {kMiB / 4, 0, 3},         // counters fell: +0.25 MiB
      {kMiB, 0, 4},             // +0.75 MiB
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(),
       std::numeric_limits<std::int64_t>::max() / kMiB},  // saturates
  };
  for (const auto& poll : polls) {
    SCOPED_TRACE(poll.up);
    EXPECT_EQ(count_traffic(data, poll.up, poll.down), poll.megabytes);
  }
}

TEST_F(ConnectFlowTest, UsageIsReportedByPremiumAndAFailedReportIsCarried) {
  std::vector<std::string> reports;
  bool report_fails = false;
  server->report_usage = [&](const std::string& code, const std::string&, std::int64_t normal,
                             std::int64_t whitelist) -> AccountServer::Reply<void> {
    // The report is noted before it may fail, so failed reports appear in the list too. The first
    // number is ordinary traffic and the second is that of a premium location.
    reports.push_back(code.substr(0, 4) + " " + std::to_string(normal) + "/" + std::to_string(whitelist));
    if (report_fails) return std::unexpected(ApiError{ApiErrorKind::Network, ""});
    return {};
  };
  const auto poll = [&](std::int64_t up, std::int64_t down) {
    on_traffic_reply(*controller, controller->account.code, "dev-1",
                     {{"ok", true}, {"up", up}, {"down", down}}, "");
    run_threads();
  };
  poll(3 * kMiB, kMiB / 2);
  EXPECT_EQ(reports, std::vector<std::string>{"1234 3/0"});
  // Adds 0.25 MiB to the 0.5 MiB left from the first poll, still less than one whole megabyte.
  poll(3 * kMiB, kMiB * 3 / 4);
  EXPECT_EQ(reports.size(), 1u) << "0.75 MiB unreported";
  poll(3 * kMiB, kMiB);
  EXPECT_EQ(reports.back(), "1234 1/0") << "0.5 MiB left, then 0.5 more";

  controller->selected_location->is_premium = true;
  report_fails = true;
  // Upload grew from 3 to 5 MiB, so 2 are reported. That report fails, and the next poll adds its
  // own 1 MiB for a total of 3.
  poll(5 * kMiB, kMiB);
  EXPECT_EQ(reports.back(), "1234 0/2");
  report_fails = false;
  poll(6 * kMiB, kMiB);
  EXPECT_EQ(reports.back(), "1234 0/3") << "the failed 2 MB come again";

  const std::size_t before = reports.size();
  // The refused reply carries a large counter on purpose: had it been counted, a report would
  // follow.
  on_traffic_reply(*controller, controller->account.code, "dev-1", {{"ok", false}, {"up", 99 * kMiB}}, "");
  on_traffic_reply(*controller, controller->account.code, "dev-1", nullptr, "ядро не отвечает");
  run_threads();
  EXPECT_EQ(reports.size(), before);
}

TEST_F(ConnectFlowTest, RestrictionsAreAnnouncedOncePerChange) {
  // The same word twice is announced once, and the empty word between makes the next "expired"
  // news again. An unknown word shows nothing, and neither it nor another restriction holds back
  // the one that follows.
  const struct {
    const char* word;
    const char* toast;  // empty: none
  } steps[] = {
      {"expired", "err_subscription_required"}, {"expired", ""}, {"", ""},
      {"expired", "err_subscription_required"}, {"odd", ""},     {"quota", "err_quota_exhausted"},
      {"device_limit", "err_device_limit"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.word);
    // The toast is cleared before each step, so an old message cannot pass for a new one and
    // silence reads as empty text.
    window->app_state().write_toast_text("");
    on_heartbeat_result(*controller, KeyReply(std::string(step.word)));
    EXPECT_EQ(toast(), *step.toast ? text(step.toast) : "");
  }
}

TEST_F(ConnectFlowTest, TrafficTicksSendNothingWhenLoggedOut) {
  controller->account.code.clear();
  traffic_tick(*controller);
  run_threads();
  EXPECT_EQ(heartbeats, 0);
  EXPECT_TRUE(sent().empty());
  controller->account.code = "1234567890123456";
  // One tick does two things, a heartbeat to the server and a traffic request to the service; the
  // logged-out tick above did neither.
  traffic_tick(*controller);
  run_threads();
  EXPECT_EQ(heartbeats, 1);
  EXPECT_EQ(methods(sent()), std::vector<std::string>{"traffic"});
}

}  // namespace
}  // namespace kuvo_client
