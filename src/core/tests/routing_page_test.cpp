/*
 * Drives the routing page through its free functions and checks that three things agree: the
 * routing record in the controller, the state shown in the window and the routing file on disk.
 * Adding means choosing a tab, opening the panel, typing or picking, then pressing add; removing
 * means asking first and confirming in a second call. Each fixture test gets its own home folder
 * and controller. The last test instead starts the whole application against a fake service and
 * reads what that service was sent.
 */
#include "src/core/routing/routing_page.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "kuvo-catalogue/catalogue.h"
#include "src/core/app/start_application.h"
#include "src/core/paths/client_paths.h"
#include "src/core/routing/app_scans.h"
#include "src/core/tests/link_harness.h"
#include "src/core/tests/scoped_environment.h"
#include "src/core/tests/scoped_variables.h"
#include "src/i18n/lookup.h"

namespace kuvo_client {
namespace {

using testing::ControllerHarness;
using testing::read_file;
using testing::ScopedEnvironment;
using testing::TempFolder;

// A controller over the headless window in a home of its own; its service is missing,
// so requests fail quietly.
class RoutingPageTest : public ::testing::Test {
 protected:
  // Writing to a pipe whose reader is gone would otherwise end the whole test process; ignored,
  // the signal turns into a write error.
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
  AppController& c() { return *h.controller; }
  AppState& state() { return h.window->app_state(); }
  std::string toast() const { return h.window->app_state().toast_text().toStdString(); }
  static std::string text(std::string_view key) { return std::string(kuvo::i18n::translate(0, key)); }
  std::string file() const { return read_file(routing_path()); }
  // Types `typed` on the sites tab and presses add; the toast shown, "" for none.
  std::string add_site(const std::string& typed) {
    // Cleared first, so that a toast left by an earlier call is not taken for this one's.
    state().write_toast_text("");
    select_routing_tab(c(), "sites");
    set_add_rule_open(c(), true);
    routing_input_changed(c(), typed);
    add_routing_entry(c());
    return toast();
  }
  // The first column of a row holds the stored entry, such as preset:all_ru, and the order is the
  // one shown.
  QStringList site_values() {
    QStringList values;
    for (const auto& row : state().site_rules()->rows()) values.push_back(row[0].toString());
    return values;
  }

  // Member order matters: the folder exists before HOME points to it, and the controller is built
  // last, with HOME already changed. Destruction runs the other way round.
  TempFolder home;
  ScopedEnvironment environment{{{"HOME", home.path().string()}}};
  ControllerHarness h{home.path() / "no-kuvocore"};
};

TEST_F(RoutingPageTest, TypedSitesBecomeStoredEntries) {
  const auto& catalogue = kuvo_catalogue::services_catalogue();
  // Takes any service that has an alias instead of naming one, so the case does not depend on a
  // particular catalogue entry. The assertion below guards the dereference in the table.
  const auto aliased =
      std::find_if(catalogue.begin(), catalogue.end(), [](const auto& s) { return !s.aliases.empty(); });
  ASSERT_NE(aliased, catalogue.end());
  const struct {
    std::string typed;
    std::vector<std::string> sites;  // the current site list afterwards
    std::string toast;
  } cases[] = {
      {" HTTPS://User@WWW.Example.COM:8080/p?q#f ", {"example.com"}, "toast_site_added"},
      {"пример.рф", {"xn--e1afmkfd.xn--p1ai"}, "toast_site_added"},
      {"Пример", {"пример"}, "toast_site_added"},
      {"10.0.0.0/8", {"10.0.0.0/8"}, "toast_site_added"},
      {"2001:DB8::1/64", {"2001:db8::1/64"}, "toast_site_added"},
      {"192.168.0.1", {"192.168.0.1"}, "toast_site_added"},
      {"www.", {}, ""},
      {"   ", {}, ""},
      {"Россия", {"preset:all_ru"}, "toast_site_added"},
      {"рф", {"preset:all_ru"}, "toast_site_added"},
      {"Ru", {"preset:all_ru"}, "toast_site_added"},
      {"Ки", {"country:cn"}, "toast_site_added"},
      {"Киргизия", {"country:kg"}, "toast_site_added"},
      {"Kyrgyzstan", {"country:kg"}, "toast_site_added"},
      {"кыргызстан", {"country:kg"}, "toast_site_added"},
      {aliased->aliases.front(), {aliased->key}, "toast_site_added"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.typed);
    // Starts each case from empty rules; otherwise "рф" after "Россия" would be reported as
    // already added.
    c().routing = RoutingData{};
    EXPECT_EQ(add_site(k.typed), k.toast.empty() ? "" : text(k.toast));
    // This list also shows the all-ru flag of the current mode as the entry preset:all_ru, though
    // it is not stored among the sites.
    EXPECT_EQ(current_site_list(c().routing), k.sites);
    // The panel closes after every add that got past an empty field, input cleared.
    EXPECT_EQ(state().all_ru_enabled(), k.typed.find_first_not_of(' ') == std::string::npos);
    if (!k.toast.empty()) {
      EXPECT_EQ(file(), routing_text(c().routing));
    }
  }
}

TEST_F(RoutingPageTest, DuplicatesByAsciiCaseOnly) {
  c().routing.sites = {"Example.com", "пример"};
  // The comma operator makes the write finish before the file is read.
  const std::string before = (write_routing_file(c().routing), file());
  EXPECT_EQ(add_site("EXAMPLE.COM"), text("toast_already_added"));
  EXPECT_EQ(add_site("ПРИМЕР"), text("toast_already_added"));  // lower-cased before the test
  EXPECT_EQ(file(), before);
  // A stored entry in other case beyond ASCII is another rule.
  c().routing.sites = {"ПРИМЕР"};
  // Only ASCII letters are compared without case, so the typed lower-case word does not match the
  // stored capitals and becomes a second entry.
  EXPECT_EQ(add_site("пример"), text("toast_site_added"));
  EXPECT_EQ(c().routing.sites, (std::vector<std::string>{"ПРИМЕР", "пример"}));
  // Country and preset: byte-equal, each once.
  EXPECT_EQ(add_site("Киргизия"), text("toast_site_added"));
  // Both names lead to country:kg, and it is that entry which is compared, not the typed text.
  EXPECT_EQ(add_site("Kyrgyzstan"), text("toast_already_added"));
  EXPECT_EQ(add_site("рф"), text("toast_site_added"));
  EXPECT_EQ(add_site("Россия"), text("toast_already_added"));
}

TEST_F(RoutingPageTest, EveryEditWhileConnectedIsRefused) {
  c().routing.sites = {"a.com"};
  c().routing.apps = {{"App", "/usr/bin/app"}};
  // The "add app" edit picks from this list; without the entry it would have nothing to add, and
  // the refusal would prove little.
  c().routing_page.scanned_apps = {{"Other", "/usr/bin/other", ""}};
  (void)write_routing_file(c().routing);
  const std::string before = file();
  const RoutingData kept = c().routing;
  const std::vector<std::pair<const char*, std::function<void()>>> edits = {
      {"add site", [&] { add_site("b.com"); }},
      {"add country", [&] { add_country_rule(c(), "kz"); }},
      {"add preset", [&] { add_all_ru_preset(c()); }},
      {"mode", [&] { set_routing_mode(c(), "selected"); }},
      {"open panel", [&] { set_add_rule_open(c(), true); }},
      {"ask removal", [&] { ask_remove_rule(c(), false, "a.com"); }},
      {"add app",
       [&] {
         select_routing_tab(c(), "apps");
         c().routing_page.selected_apps = {"/usr/bin/other"};
         add_routing_entry(c());
       }},
  };
  // Runs the edits once with only tunnel_wanted set and once with only connect_active, since
  // either alone must block them.
  for (const bool wanted : {true, false}) {
    c().tunnel_wanted = wanted;
    c().connect_active = !wanted;
    for (const auto& [name, edit] : edits) {
      SCOPED_TRACE(name);
      state().write_toast_text("");
      edit();
      EXPECT_EQ(toast(), text("err_routing_vpn_on"));
      EXPECT_EQ(c().routing, kept);
      EXPECT_EQ(file(), before);
      // Covers "open panel" and also "add site", which tries to open the panel on its way.
      EXPECT_FALSE(state().all_ru_enabled());
      EXPECT_FALSE(state().delete_rule_open());
    }
  }
  EXPECT_EQ(state().routing_mode(), "everywhere");  // the page's mode put back
  // A removal asked for before the connection is dropped, and its dialog closed.
  c().tunnel_wanted = c().connect_active = false;
  // Asked while disconnected, so the dialog opens; the connection then begins before the answer.
  ask_remove_rule(c(), false, "a.com");
  EXPECT_TRUE(state().delete_rule_open());
  c().tunnel_wanted = true;
  remove_routing_entry(c());
  EXPECT_FALSE(state().delete_rule_open());
  c().tunnel_wanted = false;
  // Disconnected again, a removal still pending would now take a.com away; the unchanged record
  // shows that it was forgotten.
  remove_routing_entry(c());
  EXPECT_EQ(c().routing, kept);
}

TEST_F(RoutingPageTest, RemovalsAndThePresetFollowingTheMode) {
  c().routing.sites = {"Example.com", "b.org"};
  c().routing.apps = {{"App", "/usr/bin/App"}};
  // The preset is a flag and not a site entry; its row comes after the stored sites.
  c().routing.all_ru_everywhere = true;
  refresh_routing_mode(c());
  refresh_rule_rows(c());
  EXPECT_EQ(site_values(), (QStringList{"Example.com", "b.org", "preset:all_ru"}));
  const auto count = [&] { return state().routing_rule_count_text().toStdString(); };
  // Two sites, one preset and one app make 4.
  EXPECT_EQ(count(), text("routing_mode_everywhere") + " · 4 правила");
  set_routing_mode(c(), "selected");
  EXPECT_EQ(toast(), text("toast_routing_mode_changed"));
  // sites_selected is unset, so this mode shows the same two sites, but its own all-ru flag is
  // false. With the app that makes 3.
  EXPECT_EQ(site_values(), (QStringList{"Example.com", "b.org"}));
  EXPECT_EQ(count(), text("routing_mode_selected_short") + " · 3 правила");
  set_routing_mode(c(), "everywhere");
  EXPECT_EQ(site_values(), (QStringList{"Example.com", "b.org", "preset:all_ru"}));

  // The stored entry is Example.com; removal ignores ASCII case just as adding does.
  ask_remove_rule(c(), false, "EXAMPLE.COM");
  EXPECT_TRUE(state().delete_rule_open());
  EXPECT_FALSE(state().delete_rule_is_app());
  remove_routing_entry(c());
  EXPECT_EQ(toast(), text("toast_site_removed"));
  ask_remove_rule(c(), false, "preset:all_ru");
  // Removing the preset row clears the flag of the current mode, as no stored site stands behind
  // it.
  remove_routing_entry(c());
  EXPECT_EQ(current_site_list(c().routing), (std::vector<std::string>{"b.org"}));
  EXPECT_FALSE(c().routing.all_ru_everywhere);
  // Application paths match without ASCII case too: the stored path ends in App.
  ask_remove_rule(c(), true, "/usr/bin/app");
  EXPECT_TRUE(state().delete_rule_is_app());
  remove_routing_entry(c());
  EXPECT_EQ(toast(), text("toast_app_removed"));
  EXPECT_TRUE(c().routing.apps.empty());
  EXPECT_EQ(file(), routing_text(c().routing));
  // Nothing asked: nothing happens.
  state().write_toast_text("");
  // Each confirmed removal uses up its question, so one more confirmation finds nothing to do and
  // stays silent.
  remove_routing_entry(c());
  EXPECT_EQ(toast(), "");
}

TEST_F(RoutingPageTest, ApplicationsFromPicks) {
  select_routing_tab(c(), "apps");
  add_routing_entry(c());  // nothing picked: nothing at all
  EXPECT_EQ(toast(), "");
  c().routing.apps = {{"Old", "/usr/bin/OLD"}};
  c().routing_page.scanned_apps = {{"Old", "/usr/bin/old", ""}, {"New", "/usr/bin/new", ""}};
  // Three picks, three outcomes: old is already stored under a path in other case, new is added,
  // and gone is skipped because the scan does not list it.
  c().routing_page.selected_apps = {"/usr/bin/old", "/usr/bin/new", "/usr/bin/gone"};
  add_routing_entry(c());
  // The stored spelling of an existing path is kept, and the new application goes to the end.
  EXPECT_EQ(c().routing.apps, (std::vector<RoutingApp>{{"Old", "/usr/bin/OLD"}, {"New", "/usr/bin/new"}}));
  EXPECT_EQ(toast(), text("toast_app_added"));
  EXPECT_TRUE(c().routing_page.selected_apps.empty());
  EXPECT_EQ(file(), routing_text(c().routing));
  // All already there: silent.
  state().write_toast_text("");
  // A repeated application gives no toast, unlike a repeated site, which says that it is already
  // there.
  c().routing_page.selected_apps = {"/usr/bin/new"};
  add_routing_entry(c());
  EXPECT_EQ(toast(), "");
}

TEST_F(RoutingPageTest, CountrySuggestionAndItsAddButton) {
  // For this billing country the suggestion is the all-ru preset rather than a rule for one
  // country.
  c().account.billing_country = "ru";
  select_routing_tab(c(), "sites");
  refresh_rule_rows(c());
  EXPECT_TRUE(state().site_country_known());
  EXPECT_EQ(state().site_country_text().toStdString(), text("routing_preset_all_ru"));
  add_suggested_country(c());
  EXPECT_TRUE(c().routing.all_ru_everywhere);
  // The suggestion is gone; its text stays.
  EXPECT_FALSE(state().site_country_known());
  EXPECT_EQ(state().site_country_text().toStdString(), text("routing_preset_all_ru"));
  // Typed text takes over from the billing country, and the beginning of the name is enough to
  // suggest country:kz.
  routing_input_changed(c(), "Казах");
  EXPECT_TRUE(state().site_country_known());
  EXPECT_TRUE(state().can_add_rule());
  // Acts like the ordinary add: the rule is stored, the panel closes and the input is emptied.
  add_suggested_country(c());
  EXPECT_EQ(c().routing.sites, (std::vector<std::string>{"country:kz"}));
  EXPECT_FALSE(state().all_ru_enabled());
  EXPECT_EQ(state().routing_input(), "");
}

TEST_F(RoutingPageTest, GeoParamsAndTheReapplyTimer) {
  const auto& catalogue = kuvo_catalogue::services_catalogue();
  ASSERT_GE(catalogue.size(), 2u);
  RoutingData routing;
  // Repeats a service and a country on purpose, and mixes in a plain site and country:ru.
  routing.sites = {"country:kz",     catalogue[0].key, "x.com",     catalogue[1].key,
                   catalogue[0].key, "country:kz",     "country:ru"};
  routing.all_ru_everywhere = true;
  std::vector<std::string> sets;
  // Builds the expected list: the rule sets of both services in order of first appearance, each
  // once even when the services share one.
  for (const auto* s : {&catalogue[0], &catalogue[1]})
    for (const auto& set : s->rule_sets)
      if (std::find(sets.begin(), sets.end(), set) == sets.end()) sets.push_back(set);
  // Services are made unique but countries are not, so kz appears twice. The plain site,
  // country:ru and the all-ru flag add nothing.
  EXPECT_EQ(geo_update_params(routing), nlohmann::json({{"services", sets}, {"countries", {"kz", "kz"}}}));
  EXPECT_EQ(geo_update_params(RoutingData{}),
            nlohmann::json({{"services", nlohmann::json::array()}, {"countries", nlohmann::json::array()}}));

  // A burst of saves gives one run 0.7 s after the last.
  save_routing(c());
  h.timers.advance(std::chrono::milliseconds(500));
  // Restarts the wait. The first save at 0 ms would fire at 700; this one at 500 moves that to
  // 1200, so the timer is still active at 1000 and done at 1200.
  save_routing(c());
  h.timers.advance(std::chrono::milliseconds(500));
  EXPECT_TRUE(c().connection.reapply_timer->active());
  h.timers.advance(std::chrono::milliseconds(200));
  EXPECT_FALSE(c().connection.reapply_timer->active());
}

// The fake service records its input: a fresh start's first line asks for the rule sets.
TEST(RoutingStart, FreshStartAsksForRuleSetsFirst) {
  ::signal(SIGPIPE, SIG_IGN);
  TempFolder home;
  ScopedEnvironment environment{{{"HOME", home.path().string()}}};
  TempFolder record;
  // Set before the controller exists, so the fake service finds them whenever it is started.
  testing::ScopedVariables fake{{{"FAKE_CORE_RECORD", record.path().string()}, {"FAKE_CORE_MODE", ""}}};
  ControllerHarness started(KUVO_FAKE_CORE);
  std::string first_line;
  std::deque<ControllerHarness::Step> steps;
  steps.push_back({testing::always(), [&] { start_application(*started.controller); }});
  // Polled until it holds: the service must have a process id, which names its record file, and a
  // whole first line must have arrived. Without the newline check a half-written line could be
  // parsed.
  steps.push_back({[&] {
                     const auto pid = started.controller->link.service_pid();
                     if (!pid) return false;
                     const std::string input = read_file(record.path() / (std::to_string(*pid) + ".stdin"));
                     if (input.find('\n') == std::string::npos) return false;
                     first_line = input.substr(0, input.find('\n'));
                     return true;
                   },
                   {}});
  ASSERT_TRUE(started.run(std::move(steps)));
  // Compared as parsed JSON, so spacing and key order do not matter. The id of 1 marks the first
  // request, and a fresh home has no service or country rules to list.
  EXPECT_EQ(
      nlohmann::json::parse(first_line),
      nlohmann::json::parse(R"({"id":1,"method":"geo_update","params":{"services":[],"countries":[]}})"));
}

}  // namespace
}  // namespace kuvo_client
