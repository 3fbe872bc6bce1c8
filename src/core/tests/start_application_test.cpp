/*
 * Runs start-up and the controller's callbacks in a temporary home and reads the outcome from the
 * window's state and the files written. Switches are passed as environment variables, which must
 * be set before start_application is called. Time moves only when a test advances the harness's
 * timers, so delays are checked to the millisecond without waiting. Tests with several cases drop
 * the harness between them to get a fresh controller, and the last test starts a fake service
 * process to see what environment it receives.
 */
#include "src/core/app/start_application.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <QMetaMethod>
#include <nlohmann/json.hpp>
#include <regex>

#include "src/core/app/device_id.h"
#include "src/core/app/routing_migration.h"
#include "src/core/app/ui_actions.h"
#include "src/core/app/wire_callbacks.h"
#include "src/core/tests/link_harness.h"
#include "src/core/tests/scoped_environment.h"
#include "src/i18n/languages.h"
#include "src/i18n/lookup.h"

namespace kuvo_client {
namespace {

using testing::always;
using testing::ControllerHarness;
using testing::LogFile;
using testing::read_file;
using testing::ScopedEnvironment;
using testing::TempFolder;
using testing::write_file;

// The id has 32 characters: 29 hex digits of a UUID without dashes, then "lin" in place of the
// last three. The 13th digit is the version, 4, and the 17th carries the variant bits, hence 8, 9,
// a or b.
const std::regex kDeviceId("^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{12}lin$");

// A home of its own and no switch or locale variable from outside.
class StartTest : public ::testing::Test {
 protected:
  // Cleared before and after each test. A test that sets a further switch must add it here, or the
  // value stays set for the tests after it.
  static constexpr const char* kSwitches[] = {"KUVO_VIEW",
                                              "KUVO_TAB",
                                              "KUVO_OVERLAY",
                                              "KUVO_TEST_STATE",
                                              "KUVO_LANG",
                                              "KUVO_RESUME_CONNECT",
                                              "KUVO_UPDATE_FAILED",
                                              "KUVO_STRESS_RESIZE",
                                              "LC_ALL",
                                              "LC_MESSAGES",
                                              "LANG",
                                              "KUVO_TEST_INSTANCE"};
  // With SIGPIPE ignored, a write to a pipe whose reader has gone fails with EPIPE instead of
  // ending the test process.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    for (const char* name : kSwitches) ::unsetenv(name);
  }
  void TearDown() override {
    for (const char* name : kSwitches) ::unsetenv(name);
  }
  std::filesystem::path config() const { return home.path() / ".config" / "Kuvo Connect"; }
  // A controller whose service is missing (start-up then shows err_core_missing).
  ControllerHarness& harness() {
    // Built on first use, so a test can first set variables and write files. After h.reset() the
    // next call builds a new controller and window in the same home.
    if (!h) h = std::make_unique<ControllerHarness>(home.path() / "no-kuvocore");
    return *h;
  }
  // The reference belongs to the current harness's window and dangles after h.reset(), so call
  // this again instead of keeping it across cases.
  AppState& state() { return harness().window->app_state(); }

  TempFolder home;
  // Reads home.path(), so home must be declared before it. Destruction runs the other way: the
  // harness ends first, then the old environment returns, then the folder goes.
  ScopedEnvironment environment{{{"HOME", home.path().string()}}};
  std::unique_ptr<ControllerHarness> h;
};

TEST_F(StartTest, FirstRunWritesTheAccountAndTheDefaultRouting) {
  start_application(*harness().controller);
  const auto account = nlohmann::json::parse(read_file(config() / "account.json"));
  ASSERT_TRUE(account.is_object());
  std::vector<std::string> keys;
  for (const auto& [key, value] : account.items()) keys.push_back(key);
  // nlohmann::json iterates an object in key order, so the expected names are sorted. The
  // comparison is exact, so a new account field has to be added here.
  EXPECT_EQ(keys, (std::vector<std::string>{"billing_country", "code", "device_id", "language"}));
  EXPECT_TRUE(std::regex_match(account["device_id"].get<std::string>(), kDeviceId));
  EXPECT_EQ(account["code"], "");
  EXPECT_EQ(read_routing(read_file(config() / "routing.json")), default_routing());
  EXPECT_EQ(state().screen(), "welcome");
  // With no locale variable set the text comes in language 0, the same one an unknown code
  // selects.
  EXPECT_EQ(state().toast_text().toStdString(), kuvo::i18n::translate(0, "err_core_missing"));
}

TEST(DeviceId, RandomOrFromTheClockAlwaysAVersion4Id) {
  ManualClock clock;
  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
  const std::string a = make_device_id(clock);
  const std::string b = make_device_id(clock);
  EXPECT_TRUE(std::regex_match(a, kDeviceId)) << a;
  // The clock stands still between the two calls, so a difference can only come from the random
  // bytes.
  EXPECT_NE(a, b);
  // /dev/null gives no bytes: the time's bytes stand in, with the UUID bits set.
  const std::string from_time = device_id_of(device_id_bytes("/dev/null", clock));
  EXPECT_TRUE(std::regex_match(from_time, kDeviceId)) << from_time;
  // A source that cannot be opened is handled like one that ends at once, and the same clock then
  // gives the same id.
  EXPECT_EQ(from_time, device_id_of(device_id_bytes("/nonexistent", clock)));
  // Byte i is i XOR the time's byte i mod 8: all-zero time gives 00 01 02 …
  ManualClock zero;
  // The bytes run 00 to 0f. Byte 6 turns from 06 to 46 for the version and byte 8 from 08 to 88
  // for the variant. The text is cut after the first digit of byte 14 and "lin" is added.
  EXPECT_EQ(device_id_of(device_id_bytes("/dev/null", zero)), "000102030405460788090a0b0c0d0lin");
}

// migrate_routing changes the record in place and returns whether it has to be written back.
TEST(RoutingMigration, OldFormsBecomeTheCurrentOne) {
  struct Case {
    const char* name;
    RoutingData in;
    RoutingData out;
    bool write;
  };
  RoutingData plain;
  plain.sites = {"a.com"};
  RoutingData named;
  // The preset used to be stored by its title among the sites. The title leaves the list and
  // becomes a flag, in English and in Russian alike.
  named.sites = {"All Russian sites", "a.com"};
  RoutingData named_out;
  named_out.sites = {"a.com"};
  named_out.all_ru_everywhere = true;
  RoutingData russian;
  russian.sites = {"Все российские сайты"};
  RoutingData russian_out;
  russian_out.all_ru_everywhere = true;
  RoutingData selected;
  selected.sites = {"A.com"};
  // Folding the second list in ignores case: "a.COM" is already there as "A.com", whose spelling
  // stays, and "b.org" is added once. The preset entry sets the flag for selected sites, not the
  // one for everywhere.
  selected.sites_selected = std::vector<std::string>{"preset:all_ru", "a.COM", "b.org", "b.org"};
  RoutingData selected_out;
  selected_out.sites = {"A.com", "b.org"};
  selected_out.all_ru_selected = true;
  RoutingData empty_selected;
  // Present but empty is not the same as absent: the record holds no rules, yet the old field
  // still has to leave the file.
  empty_selected.sites_selected = std::vector<std::string>{};
  const std::vector<Case> cases = {
      {"current form untouched", plain, plain, false},
      {"english name", named, named_out, true},
      {"russian name", russian, russian_out, true},
      {"selected list folded in", selected, selected_out, true},
      {"empty selected list still rewrites", empty_selected, RoutingData{}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoutingData routing = c.in;
    EXPECT_EQ(migrate_routing(routing), c.write);
    EXPECT_EQ(routing, c.out);
  }
}

// The files as start-up leaves them: migrated and rewritten, or kept as .bad with a log line.
TEST_F(StartTest, RoutingFileMigratedOrKeptAsBad) {
  struct Case {
    const char* name;
    std::string file;
    std::string routing_after;  // "" : the default record
    bool bad_copy;
  };
  RoutingData migrated;
  migrated.sites = {"a.com"};
  migrated.all_ru_everywhere = true;
  const std::vector<Case> cases = {
      {"all russian sites", R"({"mode":"selected","sites":["All Russian sites","a.com"]})",
       [&] {
         RoutingData r = migrated;
         // The mode is not touched by the migration and must come through as it was.
         r.mode = "selected";
         return routing_text(r);
       }(),
       false},
      {"not json", "{nope", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old controller has to end before its folder is removed and refilled for the next case.
    h.reset();
    std::filesystem::remove_all(config());
    std::filesystem::create_directories(config());
    // The file begins with a UTF-8 byte order mark, which must not make good JSON count as broken.
    write_file(config() / "routing.json", "\xEF\xBB\xBF" + c.file);
    // The log is shared by all cases, so the search below covers only what was written after this
    // mark.
    const std::size_t mark = LogFile::get().mark();
    start_application(*harness().controller);
    const std::string after = read_file(config() / "routing.json");
    EXPECT_EQ(after, c.routing_after.empty() ? routing_text(default_routing()) : c.routing_after);
    EXPECT_EQ(std::filesystem::exists(config() / "routing.json.bad"), c.bad_copy);
    const bool logged =
        LogFile::get().since(mark).find(
            "routing.json не разобрался — прежний файл сохранён как routing.json.bad") != std::string::npos;
    EXPECT_EQ(logged, c.bad_copy);
    if (c.bad_copy) {
      // The copy keeps the old bytes exactly, the byte order mark included.
      EXPECT_EQ(read_file(config() / "routing.json.bad"), "\xEF\xBB\xBF" + c.file);
    }
  }
}

TEST_F(StartTest, LanguageSwitchSetsFontDirectionAndStoresIt) {
  struct Case {
    const char* code;
    int index;
    const char* font;
    bool rtl;
  };
  // Covers both right-to-left languages of the table, one with a font of its own, and an unknown
  // code, which falls back to index 0.
  const std::vector<Case> cases = {
      {"ar", 16, "Noto Sans Arabic", true},
      {"ur", 21, "Noto Sans Arabic", true},
      {"ja", 12, "Noto Sans CJK JP", false},
      {"xx", 0, "Inter", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    h.reset();
    ::setenv("KUVO_LANG", c.code, 1);
    start_application(*harness().controller);
    UiText& text = harness().window->ui_text();
    EXPECT_EQ(text.language(), c.index);
    EXPECT_EQ(text.font_family(), c.font);
    EXPECT_EQ(text.right_to_left(), c.rtl);
    EXPECT_EQ(state().language_choices().front(), c.index);
    const auto account = nlohmann::json::parse(read_file(config() / "account.json"));
    // The code is saved from the index in use, so "xx" is stored as the code of language 0 and not
    // as given.
    EXPECT_EQ(account["language"], kuvo::i18n::language_code(static_cast<unsigned>(c.index)));
  }
}

// The current language leads, then 1 and 0, then the rest in table order, with none listed twice:
// 5 gives 5, 1, 0, 2, 3, 4, 6 and so on, while 1 gives 1, 0, 2.
TEST(LanguageChoices, CurrentFirstThenEnglishRussianAndTheTable) {
  EXPECT_EQ(language_choices(5),
            (QList<int>{5, 1, 0, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}));
  EXPECT_EQ(language_choices(1),
            (QList<int>{1, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}));
}

TEST_F(StartTest, OverlayWordsOpenTheirDialogOrScreen) {
  using Read = bool (AppState::*)() const;
  // Pairs each switch word with the getter that must turn true. A new dialog word needs only a row
  // here.
  const std::vector<std::pair<const char*, Read>> flags = {
      {"exit", &AppState::exit_confirm_open},
      {"delete", &AppState::delete_account_open},
      {"update", &AppState::update_dialog_open},
      {"support", &AppState::support_open},
      {"language", &AppState::language_picker_open},
      {"trial-used", &AppState::trial_used_open},
      {"save-number", &AppState::save_number_open},
      {"routing-delete", &AppState::delete_rule_open},
      {"billing-confirm", &AppState::billing_confirm_open},
  };
  for (const auto& [word, read] : flags) {
    SCOPED_TRACE(word);
    h.reset();
    ::setenv("KUVO_OVERLAY", word, 1);
    start_application(*harness().controller);
    EXPECT_TRUE((state().*read)());
    EXPECT_TRUE(state().modal_open());
  }
  h.reset();
  ::setenv("KUVO_OVERLAY", "billing", 1);
  // This word opens a screen and not a dialog, so the screen name is checked instead of
  // modal_open().
  start_application(*harness().controller);
  EXPECT_EQ(state().screen(), "billing");
  EXPECT_FALSE(state().in_workspace());

  h.reset();
  ::setenv("KUVO_OVERLAY", "signup-optional", 1);
  start_application(*harness().controller);
  EXPECT_EQ(state().screen(), "signup");
  EXPECT_TRUE(state().invite_optional());

  h.reset();
  ::setenv("KUVO_OVERLAY", "nonsense", 1);
  // An unknown word is ignored and start-up ends on the usual first screen.
  start_application(*harness().controller);
  EXPECT_EQ(state().screen(), "welcome");
  EXPECT_FALSE(state().modal_open());
  EXPECT_FALSE(state().invite_optional());
}

TEST_F(StartTest, TestStateShowsAfterOneAndAHalfSeconds) {
  ::setenv("KUVO_TEST_STATE", "connected", 1);
  start_application(*harness().controller);
  // One millisecond short of the delay nothing may have changed; the next step reaches it exactly.
  harness().timers.advance(kTestStateAfter - std::chrono::milliseconds(1));
  EXPECT_EQ(state().connection_state(), "disconnected");
  harness().timers.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(state().connection_state(), "connected");

  h.reset();
  ::setenv("KUVO_TEST_STATE", "locked", 1);
  start_application(*harness().controller);
  harness().timers.advance(kTestStateAfter);
  // The locked state shows as no days left, while the connection itself stays disconnected.
  EXPECT_EQ(state().days_left(), 0);
  EXPECT_EQ(state().connection_state(), "disconnected");
}

// A second toast replaces the first and its countdown: it hides 2.5 s after itself (5 s
// when it is an error), not when the first one's time is up.
TEST_F(StartTest, ToastsReplaceEachOtherAndTheirCountdown) {
  struct Case {
    const char* second;
    std::chrono::milliseconds shown;
    bool error;
  };
  // The key's prefix decides: "err_" alone already makes an error toast, while "err" without the
  // underscore does not.
  const std::vector<Case> cases = {
      {"toast_account_deleted", kToastShown, false},
      {"err_network", kErrorToastShown, true},
      {"err_", kErrorToastShown, true},
      {"err", kToastShown, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    h.reset();
    AppController& controller = *harness().controller;
    show_toast(controller, "err_device_limit");
    // The first toast would hide at 5 s. The second starts at 1 s, so it ends at 3.5 s as a plain
    // toast and at 6 s as an error. A countdown left over from the first would hide that error a
    // second too early.
    harness().timers.advance(std::chrono::seconds(1));
    show_toast(controller, c.second);
    EXPECT_EQ(state().toast_text().toStdString(), kuvo::i18n::translate(0, c.second));
    EXPECT_EQ(state().toast_is_error(), c.error);
    harness().timers.advance(c.shown - std::chrono::milliseconds(1));
    EXPECT_TRUE(state().toast_visible());
    harness().timers.advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(state().toast_visible());
  }
}

TEST_F(StartTest, NavigationClosesTheAddPanelOnlyWhenLeavingRouting) {
  AppController& controller = *harness().controller;
  // The signals emitted below reach the controller only through the handlers connected here.
  wire_callbacks(*harness().window, harness().controller);
  navigate(controller, "routing");
  emit state().routing_option_chosen(true);
  EXPECT_TRUE(state().all_ru_enabled());
  // Going from routing to routing is not leaving it, so the choice stays; opening the settings
  // then resets it.
  emit state().navigate_to("routing");
  EXPECT_TRUE(state().all_ru_enabled());
  emit state().open_settings();
  EXPECT_EQ(state().current_tab(), "settings");
  EXPECT_FALSE(state().all_ru_enabled());

  emit state().choose_start_page("signup-cancel");
  EXPECT_EQ(state().screen(), "welcome");
  // Cancelling the sign-up leads to billing here, with the settings loaded and the payment country
  // enabled; before that it led to the welcome screen.
  controller.settings_loaded = true;
  controller.payment_country_enabled = true;
  state().write_screen("signup");
  emit state().choose_start_page("signup-cancel");
  EXPECT_EQ(state().screen(), "billing");
}

// QObject's question whether a signal has a receiver, which it keeps protected.
struct SignalPeek : QObject {
  using QObject::isSignalConnected;
};

// Every callback of the contract has its one handler; the text calls answer.
TEST_F(StartTest, WiringFillsEverySlot) {
  wire_callbacks(*harness().window, harness().controller);
  AppState& s = state();
  const QMetaObject* meta = s.metaObject();
  int callbacks = 0;
  // methodOffset() skips what QObject itself declares, so only AppState's own methods are looked
  // at.
  for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
    const QMetaMethod method = meta->method(i);
    // Signals ending in "Changed" announce property values and are not callbacks, so they need no
    // handler.
    if (method.methodType() != QMetaMethod::Signal || method.name().endsWith("Changed")) continue;
    ++callbacks;
    // Named through SignalPeek, the member pointer still has the type of a QObject member, so it
    // can be applied to an AppState.
    EXPECT_TRUE((s.*&SignalPeek::isSignalConnected)(method)) << method.name().toStdString();
  }
  // Fails when a callback is added or removed, so the number has to follow the contract.
  EXPECT_EQ(callbacks, 40);
  UiText& text = harness().window->ui_text();
  // Valid indices run from 0 to 21; the first one past the end and a negative one both give the
  // same fallback name.
  EXPECT_EQ(text.language_display_name(22), "Русский");
  EXPECT_EQ(text.language_display_name(-1), "Русский");
  EXPECT_EQ(text.text_for_key(1, "err_core_missing").toStdString(),
            kuvo::i18n::translate(1, "err_core_missing"));
  emit s.set_language(5);
  EXPECT_EQ(text.language(), 5);
  EXPECT_EQ(s.language_choices().front(), 5);
  // Once the controller is gone, the handlers do nothing.
  AppControllerSlot::clear();
  // Expires only if the harness held the last strong reference, so this also shows that no handler
  // keeps the controller alive.
  std::weak_ptr<AppController> weak = harness().controller;
  harness().controller.reset();
  EXPECT_TRUE(weak.expired());
  emit s.set_language(7);
  EXPECT_EQ(text.language(), 5);
  h.release();  // its controller is gone already; the window is left to the test's end
}

// The tray's connect entry while logged out brings the window forward (and asks the
// account server for nothing); the watch of the screen starts again.
TEST_F(StartTest, TrayToggleWhileLoggedOutBringsTheWindowForward) {
  AppController& controller = *harness().controller;
  start_application(controller);
  controller.window_hidden = true;
  // The watch is stopped and the remembered size made wrong, so only the toggle can bring both
  // back. No timer is advanced, so the size must be read again at once.
  controller.screen_watch_timer->stop();
  controller.screen_key = QSize(1, 1);
  on_tray_toggle();
  EXPECT_TRUE(harness().window->native_window().requests().contains("focus"));
  EXPECT_FALSE(controller.window_hidden);
  EXPECT_TRUE(controller.screen_watch_timer->active());
  EXPECT_EQ(controller.screen_key, QSize(1920, 1080));
}

// Every two seconds the usable screen is compared with the one last seen; a change is
// kept, also while the window is hidden.
TEST_F(StartTest, ScreenWatchNoticesAChangedScreen) {
  AppController& controller = *harness().controller;
  start_application(controller);
  harness().screen = QSize(800, 600);
  harness().timers.advance(kScreenWatchEvery - std::chrono::milliseconds(1));
  EXPECT_EQ(controller.screen_key, QSize(1920, 1080));
  harness().timers.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(controller.screen_key, QSize(800, 600));
  controller.window_hidden = true;
  // No usable screen is stored as such; the last known size is not kept.
  harness().screen = std::nullopt;
  harness().timers.advance(kScreenWatchEvery);
  EXPECT_EQ(controller.screen_key, std::nullopt);
  shutdown_core(controller);  // stops the watch
  harness().screen = QSize(1, 1);
  harness().timers.advance(kScreenWatchEvery);
  EXPECT_EQ(controller.screen_key, std::nullopt);
}

// The tray's entries run on a thread of their own and only post: the show request then
// runs on the UI thread.
TEST_F(StartTest, TrayPostsReachTheUiThread) {
  start_application(*harness().controller);
  std::thread tray;
  std::deque<ControllerHarness::Step> steps;
  // The thread starts only once the loop is running, so the request really arrives from another
  // thread.
  steps.push_back({always(), [&] { tray = std::thread([] { post_show_request(testing::shared_loop()); }); }});
  steps.push_back({[&] { return harness().window->native_window().requests().contains("focus"); }, {}});
  const bool ran = harness().run(std::move(steps));
  // Joined before the result is checked, because destroying a std::thread that is still joinable
  // ends the process.
  tray.join();
  EXPECT_TRUE(ran);
}

// The first service gets KUVO_RESUME_CONNECT=1; start-up then drops it (and the
// update-failed mark), so a restarted service has neither.
TEST_F(StartTest, ResumeSwitchReachesOnlyTheFirstService) {
  TempFolder record;
  ::setenv("FAKE_CORE_RECORD", record.path().c_str(), 1);
  ::setenv("FAKE_CORE_MODE", "", 1);
  ::setenv("KUVO_RESUME_CONNECT", "1", 1);
  ::setenv("KUVO_UPDATE_FAILED", "1", 1);
  // Uses the fake service in place of the fixture's missing one. The variables above come first,
  // since a process gets its environment when it is started.
  ControllerHarness fake(KUVO_FAKE_CORE);
  pid_t first = 0, second = 0;
  // Takes the pid by reference, because the steps are built while both pids are still 0; the file
  // name is worked out afresh at each check.
  const auto recorded = [&](const pid_t& pid) {
    return [&record, &pid] {
      // With exceptions off, a missing or half-written file parses to a discarded value, which is
      // no object, so the step goes on waiting.
      const auto env =
          nlohmann::json::parse(read_file(record.path() / (std::to_string(pid) + ".env")), nullptr, false);
      return env.is_object();
    };
  };
  std::deque<ControllerHarness::Step> steps;
  steps.push_back({always(), [&] {
                     start_application(*fake.controller);
                     first = *fake.controller->link.service_pid();
                   }});
  // The first service is killed only after its environment is on disk, or there would be nothing
  // to compare.
  steps.push_back({recorded(first), [&] { ::kill(first, SIGKILL); }});
  // Waits until the link has noticed the death, then advances the timers by the first restart
  // delay so that the second service starts without a real wait.
  steps.push_back({[&] { return !fake.controller->link.service_pid(); },
                   [&] { fake.timers.advance(kCoreRestartFirst); }});
  steps.push_back({[&] { return fake.controller->link.service_pid().has_value(); },
                   [&] { second = *fake.controller->link.service_pid(); }});
  steps.push_back({recorded(second), {}});
  const bool ran = fake.run(std::move(steps));
  ::unsetenv("FAKE_CORE_RECORD");
  ::unsetenv("FAKE_CORE_MODE");
  // A failed ASSERT leaves the test at once, so the two variables above are unset first; TearDown
  // does not know them.
  ASSERT_TRUE(ran);
  EXPECT_EQ(std::getenv("KUVO_RESUME_CONNECT"), nullptr);
  EXPECT_EQ(std::getenv("KUVO_UPDATE_FAILED"), nullptr);
  EXPECT_EQ(fake.window->app_state().toast_text().toStdString(), kuvo::i18n::translate(0, "update_failed"));
  const auto env_first =
      nlohmann::json::parse(read_file(record.path() / (std::to_string(first) + ".env")), nullptr, false);
  const auto env_second =
      nlohmann::json::parse(read_file(record.path() / (std::to_string(second) + ".env")), nullptr, false);
  ASSERT_TRUE(env_first.is_object());
  ASSERT_TRUE(env_second.is_object());
  // value() gives "" for a missing key, so a switch that was not passed on fails the comparison
  // instead of throwing.
  EXPECT_EQ(env_first.value("KUVO_RESUME_CONNECT", ""), "1");
  EXPECT_EQ(env_first.value("KUVO_UPDATE_FAILED", ""), "1");
  EXPECT_FALSE(env_second.contains("KUVO_RESUME_CONNECT"));
  EXPECT_FALSE(env_second.contains("KUVO_UPDATE_FAILED"));
}

}  // namespace
}  // namespace kuvo_client
