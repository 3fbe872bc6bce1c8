// The account paths, the subscription and the server list on the controller: the UI
// loop is a queue this thread runs, request "threads" run at once on this thread, and
// the account server is a table of stand-in calls that records what it was asked.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/core/account/account_flows.h"
#include "src/core/app/app_controller.h"
#include "src/core/app/tunnel_problem.h"
#include "src/core/app/ui_actions.h"
#include "src/core/locations/location_flow.h"
#include "src/core/locations/node_pings.h"
#include "src/core/loop/manual_timer_service.h"
#include "src/core/records/load_records.h"
#include "src/core/subscription/subscription_flow.h"
#include "src/core/tests/queue_loop.h"
#include "src/core/tests/scoped_environment.h"
#include "src/core/tests/temp_folder.h"
#include "src/core/tests/test_application.h"
#include "src/core/window/headless_window_host.h"
#include "src/i18n/lookup.h"

namespace kuvo_client {
namespace {

using testing::QueueLoop;
using testing::read_file;
using testing::ScopedEnvironment;
using testing::TempFolder;

// Sixteen digits, the length a login needs; where the UI shows it, the tests expect it in groups
// of four.
constexpr const char* kNumber = "1234567890123456";

// Time stands still here and a wait returns at once, so code that polls through this clock cannot
// block the test thread.
class NeverWaits final : public kuvo_common::PollClock {
 public:
  TimePoint now() override { return {}; }
  bool wait_until(TimePoint) override { return true; }
};

// Builds a controller over a headless window and a temporary home. A test fills in the server
// calls it needs, calls an action, checks the state while the request is still open, then calls
// settle() to deliver the reply and checks the result.
class AccountFlowTest : public ::testing::Test {
 protected:
  AccountFlowTest() {
    window = std::make_shared<HeadlessMainWindow>();
    // The controller gets the same server object the test keeps, so calls assigned to it later in
    // a test body still reach the controller. The core program is a path in the temporary home
    // that nothing here creates.
    controller =
        std::make_shared<AppController>(ControllerServices{.loop = loop,
                                                           .timers = timers,
                                                           .clock = clock,
                                                           .poll_clock = poll_clock,
                                                           .core_program = home.path() / "no-kuvocore",
                                                           .usable_screen_size = {},
                                                           .window_host = nullptr,
                                                           .account_server = server},
                                        window);
    // The work runs inside the action that starts it, but its reply is still queued on the loop.
    // That gap is what lets a test see the busy flags before settle(). Returning true reports that
    // the thread started.
    controller->requests.set_thread_starter([](std::function<void()> work) {
      work();
      return true;
    });
    // Set by hand so that the recorded calls can be compared with a fixed device name.
    controller->account.device_id = "dev-1";
    AppControllerSlot::install(controller);
  }
  ~AccountFlowTest() override {
    // The flag is raised while the controller is still installed; the slot is emptied after it, so
    // the next test does not find this controller there.
    controller->quitting = true;
    AppControllerSlot::clear();
  }

  // Runs every reply that came back.
  void settle() {
    while (loop.wait_queued(1, std::chrono::milliseconds(0))) ASSERT_TRUE(loop.run(1));
  }
  AppState& state() { return window->app_state(); }
  std::string toast() { return state().toast_text().toStdString(); }
  // Translates in the controller's current language, so expectations built with it hold whatever
  // language the controller runs in.
  std::string text(const char* key) { return std::string(kuvo::i18n::translate(controller->language, key)); }
  // Lies under the temporary home because HOME points there, so the files checked here are the
  // ones this test's controller wrote.
  std::filesystem::path config() const { return home.path() / ".config" / "Kuvo Connect"; }
  // The trial days stay 0, so the gift in these tests comes from the invite days alone.
  AuthResponse auth(std::string code, bool trial_used = false, std::int64_t invite_days = 0) {
    return {.code = std::move(code), .trial_used = trial_used, .trial_days = 0, .invite_days = invite_days};
  }

  // Order matters from here down: home must exist before HOME is set from its path, and clock
  // before timers. Destruction runs backwards, so the fixture's hold on the controller goes before
  // the loop, clocks and timers it was given.
  testing::TestApplication application;
  TempFolder home;
  ScopedEnvironment environment{{{"HOME", home.path().string()}}};
  QueueLoop loop;
  ManualClock clock;
  ManualTimerService timers{clock};
  NeverWaits poll_clock;
  std::shared_ptr<AccountServer> server = std::make_shared<AccountServer>();
  std::vector<std::string> calls;
  std::shared_ptr<HeadlessMainWindow> window;
  std::shared_ptr<AppController> controller;
};

// Covers what counts as a full number, the guard against a second press, and what a successful
// login stores.
TEST_F(AccountFlowTest, LogInSendsTheSixteenDigitsOnly) {
  server->log_in = [&](const std::string& code, const std::string& device) {
    calls.push_back(code + " " + device);
    return AccountServer::Reply<AuthResponse>(auth(""));
  };
  // Fifteen digits, seventeen digits, and fifteen ASCII digits followed by an Arabic-Indic four.
  // The last looks like sixteen but keeps fifteen once other scripts are dropped, so all three are
  // refused before a request is made.
  for (const char* typed : {"123456789012345", "12345678901234567", "1234 5678 9012 345\u0664"}) {
    SCOPED_TRACE(typed);
    window->set_login_number_input(QString::fromUtf8(typed));
    log_in(*controller);
    EXPECT_EQ(toast(), text("welcome_enter_id"));
    EXPECT_TRUE(state().toast_is_error());
  }
  EXPECT_TRUE(calls.empty());

  // The dash and the spaces are dropped, which leaves exactly sixteen digits.
  window->set_login_number_input("1234-5678 9012 3456");
  log_in(*controller);
  // The server has already been asked at this point; the flag stays up because the reply is still
  // waiting in the loop.
  EXPECT_TRUE(state().request_busy());
  log_in(*controller);  // ignored while the first runs
  settle();
  // A single entry shows that the second log_in() did not reach the server.
  EXPECT_EQ(calls, std::vector<std::string>{"1234567890123456 dev-1"});
  EXPECT_FALSE(state().request_busy());
  EXPECT_EQ(controller->account.code, kNumber) << "an empty code in the reply keeps the typed digits";
  EXPECT_EQ(state().account_number(), "1234 5678 9012 3456");
  EXPECT_EQ(state().screen(), "workspace");
  // The number has to be in the account file too, not just in memory, to outlive the process.
  EXPECT_EQ(load_account_file().code, kNumber);
}

// A server message that means "not found" gives way to the translated text, while another server
// message is shown as it came. An empty one falls back to the login text, and a device limit
// ignores its message.
TEST_F(AccountFlowTest, LogInFailuresShowByKind) {
  const struct {
    ApiError error;
    std::string shown;
  } cases[] = {
      {{ApiErrorKind::Server, "Account NOT FOUND"}, text("err_auth_failed")},
      {{ApiErrorKind::Server, "Устройство заблокировано"}, "Устройство заблокировано"},
      {{ApiErrorKind::Server, ""}, text("err_auth_failed")},
      {{ApiErrorKind::DeviceLimit, "x"}, text("err_device_limit")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message);
    // Capturing the loop's case by reference is sound because the request runs within this same
    // round.
    server->log_in = [&](const std::string&, const std::string&) {
      return AccountServer::Reply<AuthResponse>(std::unexpected(c.error));
    };
    window->set_login_number_input(kNumber);
    log_in(*controller);
    settle();
    EXPECT_EQ(toast(), c.shown);
    EXPECT_TRUE(state().toast_is_error());
    // A refused login must not leave the typed digits behind as the account.
    EXPECT_TRUE(controller->account.code.empty());
  }
}

// Walks the whole path in order: settings, billing page, sign-up page, registration, the two
// notices, workspace. Each step relies on the state the one before it left.
TEST_F(AccountFlowTest, SignUpWithoutInviteThroughTheBillingPageToTheWorkspace) {
  server->public_settings = [] {
    PublicSettings settings;
    settings.detected_country = "cn";
    settings.other_countries_invite_required = false;
    return AccountServer::Reply<PublicSettings>(settings);
  };
  server->register_free = [&](const std::string& country, const std::string& device) {
    calls.push_back("free " + country + " " + device);
    // A used trial together with seven invite days makes both notices due later: the trial-used
    // one and the gift.
    return AccountServer::Reply<AuthResponse>(auth(kNumber, true, 7));
  };
  start_sign_up(*controller);
  settle();
  EXPECT_EQ(state().screen(), "billing");
  EXPECT_EQ(state().billing_country(), "cn");
  // The detected country comes first and the remaining ones follow it.
  EXPECT_EQ(state().billing_country_order(), (QStringList{"cn", "ru", "other"}));

  // No settle() is needed: without a pending invite code this only changes the page and saves the
  // country.
  sign_up(*controller);
  EXPECT_EQ(state().screen(), "signup");
  EXPECT_TRUE(state().invite_optional()) << "cn follows other_countries_invite_required";
  EXPECT_EQ(load_account_file().billing_country, "cn");

  // No invite code was typed and none is required, so this goes to register_free and not to
  // register_with_invite.
  register_account(*controller);
  EXPECT_TRUE(state().registering());
  settle();
  EXPECT_EQ(calls, std::vector<std::string>{"free cn dev-1"});
  EXPECT_FALSE(state().registering());
  EXPECT_EQ(state().screen(), "register-success");
  EXPECT_EQ(state().new_account_number(), "1234 5678 9012 3456");

  // Save-number dialog confirmed: trial-used notice, then the gift, then the workspace.
  show_trial_notice(*controller);
  // One open flag serves both notices; the gift title tells them apart. It is empty for the first,
  // and the first dismissal fills it instead of closing the dialog.
  EXPECT_TRUE(state().trial_used_open());
  EXPECT_EQ(state().trial_gift_title_text(), "");
  dismiss_trial_notice(*controller);
  EXPECT_TRUE(state().trial_used_open());
  EXPECT_EQ(state().trial_gift_title_text().toStdString(), text("trial_gift_title"));
  // The workspace has to wait until the gift has been dismissed as well.
  EXPECT_NE(state().screen(), "workspace");
  dismiss_trial_notice(*controller);
  EXPECT_FALSE(state().trial_used_open());
  EXPECT_EQ(state().screen(), "workspace");
}

// With no used trial to report, the gift shows at the first call. One day takes the singular
// title, where the seven days of the test above take the general one.
TEST_F(AccountFlowTest, OneGiftDayHasItsOwnTitle) {
  controller->gift_days = 1;
  show_trial_notice(*controller);
  EXPECT_EQ(state().trial_gift_title_text().toStdString(), text("trial_gift_title_day"));
}

// Checks trimming, the refusal of a blank code, and that the country is reported for the new
// account.
TEST_F(AccountFlowTest, TypedInviteIsTrimmedAndRegistersWithTheBillingCountry) {
  server->register_with_invite = [&](const std::string& code, const std::string& device,
                                     const std::string& country) {
    calls.push_back("invite " + code + " " + device + " " + country);
    return AccountServer::Reply<AuthResponse>(auth(kNumber));
  };
  server->billing_country = [&](const std::string& code, const std::string& country) {
    calls.push_back("billing " + code + " " + country);
  };
  // The billing page is skipped here, so the country it would have chosen is set by hand in both
  // places.
  controller->sign_up_billing_country = "other";
  controller->account.billing_country = "other";
  // Only spaces, one of them the wide ideographic space U+3000. Trimming leaves nothing, so this
  // submit adds no call to the list below.
  window->set_invite_code_input(" \u3000 ");
  submit_invite_code(*controller);
  window->set_invite_code_input(" FRIEND-7\u3000");
  submit_invite_code(*controller);
  settle();
  // The country is sent after registration because it needs the number from the reply: the second
  // call carries 1234567890123456, which was not known before.
  EXPECT_EQ(calls,
            (std::vector<std::string>{"invite FRIEND-7 dev-1 other", "billing 1234567890123456 other"}));
  EXPECT_EQ(state().screen(), "register-success");
}

// An invite that does not ask for the country registers with the country it carries, without the
// billing page or a typed code.
TEST_F(AccountFlowTest, LinkInviteRegistersAtOnceAndMarksItself) {
  server->register_with_invite = [&](const std::string& code, const std::string&,
                                     const std::string& country) {
    calls.push_back(code + " " + country);
    return AccountServer::Reply<AuthResponse>(auth(kNumber));
  };
  server->pending_invite = [] {
    return PendingInviteResult{
        true, PendingInvite{.invite_code = "ABC_1", .billing_country = "ru", .ask_country = false}};
  };
  // The reply is ignored away from the welcome screen, so a link cannot register an account while
  // the user is logging in to an existing one.
  set_screen(*controller, "login");
  start_pending_invite_request(*controller);
  settle();
  EXPECT_TRUE(calls.empty()) << "not on the welcome screen";
  set_screen(*controller, "welcome");
  start_pending_invite_request(*controller);
  settle();
  EXPECT_EQ(calls, std::vector<std::string>{"ABC_1 ru"});
  // The marker file is written after a successful registration; the next test checks that a
  // refused one leaves no file.
  EXPECT_EQ(read_file(config() / "invite_link_applied"), "1");
  EXPECT_EQ(state().screen(), "register-success");
}

// An invite that asks for the country opens the billing page first, with its own country chosen,
// and its code waits until sign_up().
TEST_F(AccountFlowTest, FailedLinkInviteFallsBackToATypedCode) {
  server->register_with_invite = [&](const std::string& code, const std::string&, const std::string&) {
    calls.push_back(code);
    return AccountServer::Reply<AuthResponse>(std::unexpected(ApiError{ApiErrorKind::InviteInvalid, ""}));
  };
  set_screen(*controller, "welcome");
  on_pending_invite(*controller, false,
                    PendingInvite{.invite_code = "OLD", .billing_country = "cn", .ask_country = true});
  EXPECT_EQ(state().screen(), "billing");
  EXPECT_EQ(state().billing_country(), "cn");
  // With a code pending this registers at once, unlike the path without an invite, where the same
  // call opens the sign-up page.
  sign_up(*controller);
  settle();
  EXPECT_EQ(calls, std::vector<std::string>{"OLD"});
  EXPECT_EQ(toast(), text("err_invite_invalid"));
  EXPECT_EQ(state().screen(), "signup");
  // The refused code must be dropped, or the next attempt would send it again in place of what the
  // user types.
  EXPECT_TRUE(controller->pending_invite_code.empty());
  EXPECT_FALSE(std::filesystem::exists(config() / "invite_link_applied"));
}

// With no account number the action ends at the error toast, before the offline heartbeat, the
// deletion and any change to the connection.
TEST_F(AccountFlowTest, DeletingWithoutANumberSendsNothing) {
  server->delete_account = [&](const std::string& code) {
    calls.push_back("delete " + code);
    return AccountServer::Reply<void>();
  };
  server->offline_heartbeat = [&](const std::string& code, const std::string&) {
    calls.push_back("offline " + code);
  };
  const auto counter = controller->connect_counter;
  delete_account(*controller);
  EXPECT_EQ(toast(), text("err_auth_failed"));
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(controller->connect_counter, counter) << "the connection is left alone";
}

// Follows a deletion from the open dialog to a clean welcome screen.
TEST_F(AccountFlowTest, DeletingReturnsToWelcomeAndKeepsTheDevice) {
  bool keys_cleared = false;
  server->delete_account = [&](const std::string& code) {
    calls.push_back("delete " + code);
    return AccountServer::Reply<void>();
  };
  server->offline_heartbeat = [&](const std::string& code, const std::string& device) {
    calls.push_back("offline " + code + " " + device);
  };
  server->clear_country_keys = [&] { keys_cleared = true; };
  controller->account.code = kNumber;
  controller->tunnel_wanted = true;
  // Starts from 0 so that the reset to -1 below is visible as a change.
  controller->subscription_state = 0;
  state().write_delete_account_open(true);
  delete_account(*controller);
  // The reply is still queued, yet the tunnel is already unwanted: the connection is given up when
  // the deletion starts, not when it is confirmed.
  EXPECT_TRUE(state().delete_account_busy());
  EXPECT_FALSE(controller->tunnel_wanted);
  settle();
  // The offline heartbeat comes before the deletion, while the account it names still exists.
  EXPECT_EQ(calls, (std::vector<std::string>{"offline 1234567890123456 dev-1", "delete 1234567890123456"}));
  EXPECT_FALSE(state().delete_account_busy());
  EXPECT_FALSE(state().delete_account_open());
  EXPECT_EQ(state().screen(), "welcome");
  EXPECT_EQ(toast(), text("toast_account_deleted"));
  EXPECT_TRUE(keys_cleared);
  EXPECT_EQ(controller->subscription_state, -1);
  EXPECT_EQ(state().account_number(), "---- ---- ---- ----");
  const Account saved = load_account_file();
  EXPECT_EQ(saved.code, "");
  // Deleting clears the account number but keeps the device id, so a later registration comes from
  // the same device.
  EXPECT_EQ(saved.device_id, "dev-1");
}

// A failure with nothing known yet must not lock the user out, so it counts as active with one day
// left. Once a reply has arrived, a failure leaves that answer standing.
TEST_F(AccountFlowTest, SubscriptionFailureCountsAsActiveOnlyBeforeTheFirstReply) {
  controller->account.code = kNumber;
  bool fail = true;
  server->subscription = [&](const std::string&,
                             const std::string&) -> AccountServer::Reply<SubscriptionDto> {
    if (fail) return std::unexpected(ApiError{ApiErrorKind::Network, ""});
    // A default reply carries no subscription, which shows as zero days.
    return SubscriptionDto{};
  };
  refresh_subscription(*controller);
  settle();
  EXPECT_EQ(controller->subscription_state, 1);
  EXPECT_EQ(state().days_left(), 1);
  EXPECT_EQ(state().subscription_status_text().toStdString(), text("sub_active_generic"));
  fail = false;
  refresh_subscription(*controller);
  settle();
  EXPECT_EQ(state().days_left(), 0);
  fail = true;
  refresh_subscription(*controller);
  settle();
  // Still 0 and not 1: the second failure did not bring back the benefit of the doubt.
  EXPECT_EQ(state().days_left(), 0);
  EXPECT_EQ(state().subscription_status_text().toStdString(), text("sub_none"));
}

// Leaves name_zh and the translations empty, so a test that needs them sets them on the entry
// itself.
CountryDto location(std::int64_t id, std::string name, std::string city, bool premium = false) {
  CountryDto dto;
  dto.country.id = id;
  dto.country.name = std::move(name);
  dto.country.city = std::move(city);
  dto.country.is_premium = premium;
  return dto;
}

// Runs one list through four stages: first load, a change that does not count, the user's choice,
// and a changed id.
TEST_F(AccountFlowTest, ServerListKeepsItsFileAndSelection) {
  controller->account.code = kNumber;
  // The premium location stands first on purpose, so that choosing 7 shows it was passed over and
  // not merely that the first entry was taken.
  std::vector<CountryDto> list{location(9, "Премиум", "Москва", true), location(7, "Германия", "Берлин"),
                               location(8, "Финляндия", "Хельсинки")};
  list[1].country.translations = CountryTranslations{{"en", {{"name", "Germany"}}}};
  // Captures the list by reference, so the edits made further down appear in the next reply.
  server->countries = [&](const std::string&) { return AccountServer::Reply<std::vector<CountryDto>>(list); };
  load_servers(*controller);
  settle();
  // The file holds the country part of each entry, so the expected text is built from those parts
  // alone.
  std::vector<Country> written;
  for (const auto& e : list) written.push_back(e.country);
  EXPECT_EQ(read_file(config() / "countries.json"), countries_file_text(written));
  EXPECT_EQ(state().selected_server_id(), 7) << "the first regular location";
  EXPECT_EQ(state().server_rows()->rows().size(), 3);
  EXPECT_EQ(state().server_notice_text(), "");
  EXPECT_EQ(load_account_file().selected_country->id, 7);

  // Only name_zh differs: no new file, no rebuilt rows.
  std::filesystem::remove(config() / "countries.json");
  // Emptied by hand so that a rebuild would show: the rows staying at 0 proves that the load left
  // them alone.
  state().server_rows()->reset_rows({});
  list[2].country.name_zh = "芬兰";
  load_servers(*controller);
  settle();
  EXPECT_FALSE(std::filesystem::exists(config() / "countries.json"));
  EXPECT_EQ(state().server_rows()->rows().size(), 0);

  // The user's choice, then a list where it has a new id at the same place.
  choose_region(*controller, 8);
  EXPECT_EQ(state().selected_server_id(), 8);
  EXPECT_EQ(state().current_tab(), "dashboard");
  // The name and city stay the same, so the selection is matched by place and moves from 8 to 18
  // instead of falling back to the first regular location.
  list[2].country.id = 18;
  load_servers(*controller);
  settle();
  EXPECT_EQ(state().selected_server_id(), 18);
  // A new id counts as a change, so the file removed above is written again.
  EXPECT_TRUE(std::filesystem::exists(config() / "countries.json"));
}

// Without a list the notice goes from loading to the failure: a server message as it came, a
// network failure as translated text.
TEST_F(AccountFlowTest, ServerListFailureShowsOnlyWithoutAList) {
  controller->account.code = kNumber;
  server->countries = [](const std::string&) {
    return AccountServer::Reply<std::vector<CountryDto>>(
        std::unexpected(ApiError{ApiErrorKind::Server, "сбой"}));
  };
  load_servers(*controller);
  EXPECT_EQ(state().server_notice_text().toStdString(), text("loading_servers"));
  settle();
  EXPECT_EQ(state().server_notice_text(), "сбой");
  server->countries = [](const std::string&) {
    return AccountServer::Reply<std::vector<CountryDto>>(
        std::unexpected(ApiError{ApiErrorKind::Network, ""}));
  };
  load_servers(*controller);
  settle();
  EXPECT_EQ(state().server_notice_text().toStdString(), text("err_network"));
  // With one location applied there is something to show, so the same network failure leaves the
  // notice empty.
  apply_countries(*controller, {location(1, "a", "b")});
  load_servers(*controller);
  settle();
  EXPECT_EQ(state().server_notice_text(), "");
}

// State 0 refuses a change of location and leaves 1 selected, while -1 lets it through: a
// subscription not known to be inactive does not block the choice.
TEST_F(AccountFlowTest, InactiveSubscriptionSendsTheServiceCardToThePlans) {
  controller->account.code = kNumber;
  apply_countries(*controller, {location(1, "a", "b"), location(2, "c", "d")});
  controller->subscription_state = 0;
  choose_region(*controller, 2);
  EXPECT_EQ(state().selected_server_id(), 1);
  controller->subscription_state = -1;
  choose_region(*controller, 2);
  EXPECT_EQ(state().selected_server_id(), 2);
  // An id that is not in the list leaves the selection as it was.
  choose_region(*controller, 99);
  EXPECT_EQ(state().selected_server_id(), 2);
}

// Results are matched to locations by position in the list of ids that was asked for.
TEST_F(AccountFlowTest, PingsGoToTheirLocations) {
  controller->account.code = kNumber;
  apply_countries(*controller, {location(1, "a", "b"), location(2, "c", "d"), location(3, "e", "f")});
  // No keys: nothing to measure, nothing running.
  ping_servers(*controller);
  EXPECT_FALSE(state().pinging());

  // A leftover result for a location that was not measured this time; the new results must replace
  // the map, not merge into it.
  controller->pings = {{5, 10}};
  state().write_pinging(true);
  // Three ids but two times: 1 gets 35, 2 gets 160, and 3, which has no time, is stored as -1.
  on_ping_result(*controller, {1, 2, 3}, {{"ms", {35, 160}}}, "");
  EXPECT_EQ(controller->pings, (PingResults{{1, 35}, {2, 160}, {3, -1}})) << "the old answer is gone";
  EXPECT_FALSE(state().pinging());
  const auto& rows = state().server_rows()->rows();
  // The column is looked up by role name, so the test does not depend on the order of the roles.
  const int level = state().server_rows()->roles().indexOf("ping_level");
  ASSERT_EQ(rows.size(), 3);
  // 35 ms gives level 1, 160 ms level 2, and the missing time (-1) level 3, so a failed
  // measurement does not pass for a very fast one.
  EXPECT_EQ(rows[0][level].toInt(), 1);
  EXPECT_EQ(rows[1][level].toInt(), 2);
  EXPECT_EQ(rows[2][level].toInt(), 3);
}

// Repeats are judged by the problem and its detail together, so the same warning about another
// program is shown again.
TEST_F(AccountFlowTest, ARepeatedProblemIsShownOnce) {
  // The language is fixed because the messages are compared as literal text.
  change_language(*controller, kuvo::i18n::kEnglish);
  on_problem_event(*controller, "warn_other_vpn", "Shield");
  EXPECT_EQ(toast(), "Shield is running. Two VPNs at once get in each other's way — turn Shield off");
  EXPECT_TRUE(state().toast_is_error());
  EXPECT_EQ(state().subscription_text(), "Shield is on — turn it off");
  // Blanked by hand so that a repeated toast would be noticed.
  state().write_toast_text({});
  on_problem_event(*controller, "warn_other_vpn", "Shield");
  EXPECT_EQ(toast(), "") << "the same problem again is only logged";
  on_problem_event(*controller, "warn_other_vpn", "Guard");
  EXPECT_NE(toast(), "");
  state().write_toast_text({});
  // An empty problem means it is over: the line under the status is cleared, without a toast.
  on_problem_event(*controller, "", "");
  EXPECT_EQ(toast(), "");
  EXPECT_EQ(state().subscription_text(), "");
}

// When no thread starts, no reply will come to lower the busy flags, so the actions have to lower
// them themselves.
TEST_F(AccountFlowTest, ARequestWithoutAThreadLeavesTheActionsUsable) {
  int asked = 0;
  server->log_in = [&](const std::string&, const std::string&) {
    ++asked;
    return AccountServer::Reply<AuthResponse>(auth(kNumber));
  };
  controller->requests.set_thread_starter([](std::function<void()>) { return false; });
  window->set_login_number_input(kNumber);
  log_in(*controller);
  EXPECT_FALSE(state().request_busy());
  EXPECT_FALSE(controller->account_busy);
  register_account(*controller);
  EXPECT_FALSE(state().registering());
  // The failed requests must not stay in the list either, since nothing would remove them later.
  EXPECT_EQ(controller->requests.size(), 0u);
  controller->requests.set_thread_starter([](std::function<void()> work) {
    work();
    return true;
  });
  log_in(*controller);
  settle();
  // The one call comes from the second login; a busy flag left up would have made it return
  // without asking.
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace kuvo_client
