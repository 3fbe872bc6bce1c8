/*
 * Follows app suggestions from a scan reply to the rows the window shows. Replies go into the
 * controller's routing_page, and the filter text, the existing rules and the user's picks then
 * decide which rows appear and how. The fixture's tests hand replies in directly, with no service
 * started; RetriesAndRelease runs a fake service and moves the timers by hand, so its waits take
 * no real time. Order matters within each test, because every call builds on the routing_page left
 * by the one before.
 */
#include "src/core/routing/app_scans.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <QBuffer>
#include <QSignalSpy>
#include <fstream>
#include <nlohmann/json.hpp>

#include "kuvo-common/base64.h"
#include "src/core/routing/routing_page.h"
#include "src/core/tests/link_harness.h"
#include "src/core/tests/scoped_environment.h"
#include "src/core/tests/scoped_variables.h"

namespace kuvo_client {
namespace {

using testing::ControllerHarness;
using testing::read_file;
using testing::ScopedEnvironment;
using testing::TempFolder;
using namespace std::chrono_literals;

nlohmann::json app(const std::string& name, const std::string& path, const std::string& icon = "") {
  return {{"name", name}, {"exe_path", path}, {"icon", icon}};
}

std::string png_icon() {
  // Width and height differ so that a swapped size would show, and the half-transparent fill gives
  // the picture a real alpha channel.
  QImage image(4, 3, QImage::Format_ARGB32);
  image.fill(qRgba(10, 20, 30, 128));
  QByteArray bytes;
  // The buffer writes into bytes, which is read again for the encoding and so has to outlive the
  // save.
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  const std::string encoded = kuvo_common::encode_base64(std::span(
      reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())));
  // Line breaks inside the payload are skipped.
  return "data:image/png;base64," + encoded.substr(0, 10) + "\r\n" + encoded.substr(10);
}

// The header and the base64 are well formed, so a refusal can only come from the picture being a
// vector format.
std::string svg_icon() {
  const std::string svg =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"><rect width="4" height="4"/></svg>)";
  return "data:image/svg+xml;base64," +
         kuvo_common::encode_base64(std::span(reinterpret_cast<const std::uint8_t*>(svg.data()), svg.size()));
}

class AppScansTest : public ::testing::Test {
 protected:
  // Writing to a pipe whose reader has exited would otherwise end the whole test process; ignored,
  // it is just a failed write.
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
  AppController& c() { return *h.controller; }
  AppState& state() { return h.window->app_state(); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& a : h.controller->routing_page.scanned_apps) out.push_back(a.name);
    return out;
  }
  QList<QVariantList> rows() { return state().app_suggestions()->rows(); }

  // Must stay the first member: the two below use its path while they are constructed, and
  // destruction in reverse order takes the controller down before the folder.
  TempFolder home;
  ScopedEnvironment environment{{{"HOME", home.path().string()}}};
  ControllerHarness h{home.path() / "no-kuvocore"};
};

TEST_F(AppScansTest, IconsDecodedOnceRastersOnly) {
  const auto png = decode_app_icon(png_icon());
  ASSERT_TRUE(png);
  EXPECT_EQ(png->size(), QSize(4, 3));
  // The source was saved from ARGB32, so this shows that decoding also converts to one fixed pixel
  // format.
  EXPECT_EQ(png->format(), QImage::Format_RGBA8888_Premultiplied);
  EXPECT_FALSE(decode_app_icon(svg_icon()));
  EXPECT_FALSE(decode_app_icon("data:image/png,AAAA"));         // no "base64,"
  EXPECT_FALSE(decode_app_icon("data:image/png;base64,A*AA"));  // not the alphabet
  // Valid base64, but its three zero bytes are no picture, so the failure comes from the image
  // decoder and not from the text checks.
  EXPECT_FALSE(decode_app_icon("data:image/png;base64,AAAA"));  // no image

  on_scan_apps_reply(
      c(), {{"apps", {app("Png", "/p", png_icon()), app("Svg", "/s", svg_icon()), app("Жук", "/z")}}}, "");
  ASSERT_EQ(rows().size(), 3);
  const auto roles = app_suggestion_roles();
  // Looks a column up by role name, so the test does not depend on the order of the roles.
  const auto field = [&](int row, const char* name) { return rows()[row][roles.indexOf(name)]; };
  EXPECT_TRUE(field(0, "has_icon").toBool());
  // The app's path is the image id. Its slash is percent-encoded, so "/p" becomes "%2Fp" and stays
  // a single segment of the URL.
  EXPECT_EQ(field(0, "icon").toString(), "image://app-icons/%2Fp");
  EXPECT_FALSE(field(1, "has_icon").toBool());
  EXPECT_EQ(field(1, "initial").toString(), "S");
  // The initial is a whole character: this letter takes two bytes in UTF-8, and cutting at the
  // first byte would break it.
  EXPECT_EQ(field(2, "initial").toString(), "Ж");
  EXPECT_EQ(c().routing_page.app_icons.size(), 1u);
  // Once the picture is decoded the icon text is dropped from the list, also for the SVG that gave
  // no picture.
  for (const auto& a : c().routing_page.scanned_apps) EXPECT_EQ(a.icon, "");
}

TEST_F(AppScansTest, RunningAppsMergedWithoutCaseRepeats) {
  // Deliberately out of alphabetical order, so that the checks below can tell an untouched list
  // from a sorted one.
  on_scan_apps_reply(c(), {{"apps", {app("zeta", "/usr/bin/Zeta"), app("Alpha", "/usr/bin/alpha")}}}, "");
  EXPECT_TRUE(c().routing_page.scan_results_held);
  // Nothing new: the service's order stays.
  on_scan_running_reply(c(), {{"apps", {app("Zeta again", "/usr/bin/zeta"), app("", "")}}}, "");
  EXPECT_EQ(names(), (std::vector<std::string>{"zeta", "Alpha"}));
  on_scan_running_reply(c(), {}, "failed");
  EXPECT_EQ(names(), (std::vector<std::string>{"zeta", "Alpha"}));
  // One new (its repeat dropped): the whole list sorted by lower-cased name.
  on_scan_running_reply(c(), {{"apps", {app("beta", "/opt/Beta"), app("Beta 2", "/opt/beta")}}}, "");
  // Paths are compared without case and the first of two repeats wins, so "beta" stays and "Beta
  // 2" goes. Comparing names by byte would have given the same order here, as only "Alpha" has a
  // capital.
  EXPECT_EQ(names(), (std::vector<std::string>{"Alpha", "beta", "zeta"}));
}

TEST_F(AppScansTest, FilterRulesAndPicks) {
  on_scan_apps_reply(c(), {{"apps", {app("Fire Fox", "/ff"), app("Files", "/files"), app("Term", "/term")}}},
                     "");
  // The rule's path differs from the scanned "/term" only in case and must still hide that app.
  c().routing.apps = {{"Term", "/TERM"}};  // has a rule: not offered
  select_routing_tab(c(), "apps");
  routing_input_changed(c(), "FI");
  ASSERT_EQ(rows().size(), 2);
  EXPECT_EQ(c().routing_page.suggestion_keys, (std::vector<std::string>{"/ff", "/files"}));
  // The match may lie inside the name: "Fire Fox" is found by its second word.
  routing_input_changed(c(), " fox");
  EXPECT_EQ(c().routing_page.suggestion_keys, (std::vector<std::string>{"/ff"}));
  routing_input_changed(c(), "");
  ASSERT_EQ(rows().size(), 2);

  // The spies are attached after the filter changes, so they count only what the picks cause.
  QSignalSpy changed(state().app_suggestions(), &QAbstractItemModel::dataChanged);
  QSignalSpy reset(state().app_suggestions(), &QAbstractItemModel::modelReset);
  const int selected = app_suggestion_roles().indexOf("selected");
  pick_app_suggestion(c(), 1);
  EXPECT_TRUE(rows()[1][selected].toBool());
  EXPECT_FALSE(rows()[0][selected].toBool());
  EXPECT_TRUE(state().can_add_rule());
  // A pick must announce just its own row. A model reset would make the view rebuild the entire
  // list for one tick mark.
  EXPECT_EQ(changed.size(), 1);
  EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), 1);
  EXPECT_EQ(reset.size(), 0);
  // Picking the same row again takes the pick back, and with nothing selected no rule can be
  // added.
  pick_app_suggestion(c(), 1);
  EXPECT_FALSE(rows()[1][selected].toBool());
  EXPECT_FALSE(state().can_add_rule());
  // Only rows 0 and 1 exist, so both of these indexes are out of range and must change nothing.
  pick_app_suggestion(c(), 2);
  pick_app_suggestion(c(), -1);
  EXPECT_TRUE(c().routing_page.selected_apps.empty());
  // Picks survive a filter change.
  pick_app_suggestion(c(), 0);
  routing_input_changed(c(), "files");
  routing_input_changed(c(), "");
  // The filter hid the picked "/ff" for a while; when it is shown again at row 0 it is still
  // selected.
  EXPECT_TRUE(rows()[0][selected].toBool());
}

// Against the fake service: empty answers retried 1 s apart while the panel is open,
// one request for two quick opens, and the caches released after about five minutes
// of a hidden window.
TEST(AppScansService, RetriesAndRelease) {
  ::signal(SIGPIPE, SIG_IGN);
  TempFolder home;
  TempFolder record;
  const auto scans = record.path() / "scans.json";
  const nlohmann::json empty = {{"apps", nlohmann::json::array()}};
  // Lists the fake's answers per method in order: three empty app scans, then one with an app. The
  // temporary stream closes at the end of this statement, so the file is complete before the
  // service starts.
  std::ofstream(scans) << nlohmann::json{
      {"scan_apps", {empty, empty, empty, {{"apps", {app("Editor", "/usr/bin/editor")}}}}},
      {"scan_running", {{{"apps", {app("Browser", "/usr/bin/browser")}}}}}};
  ScopedEnvironment environment{{{"HOME", home.path().string()}}};
  // Set before the service is started below, because a child process gets its environment at
  // launch.
  testing::ScopedVariables fake{{{"FAKE_CORE_RECORD", record.path().string()},
                                 {"FAKE_CORE_MODE", ""},
                                 {"FAKE_CORE_SCANS", scans.string()}}};
  ControllerHarness h(KUVO_FAKE_CORE);
  AppController& c = *h.controller;
  // Counts requests in the recorded input of the running service. The quotes around the method
  // keep it from matching inside a longer name, and with no process yet the count is zero.
  const auto sent = [&](const std::string& method) {
    const auto pid = c.link.service_pid();
    if (!pid) return 0;
    const std::string input = read_file(record.path() / (std::to_string(*pid) + ".stdin"));
    const std::string quoted = "\"" + method + "\"";
    int count = 0;
    for (auto at = input.find(quoted); at != std::string::npos; at = input.find(quoted, at + 1)) ++count;
    return count;
  };
  const auto retries = [&] { return c.routing_page.empty_scan_retries; };
  std::deque<ControllerHarness::Step> steps;
  steps.push_back({testing::always(), [&] {
                     ASSERT_TRUE(c.link.start_core());
                     set_add_rule_open(c, true);
                     // The second open must not send another request; the first retry step proves
                     // it by finding exactly one scan_apps.
                     set_add_rule_open(c, true);
                     EXPECT_TRUE(h.window->app_state().apps_scanning());
                   }});
  for (std::uint8_t n = 1; n <= 3; ++n) {
    // Waiting for the retry count and for no scan in flight makes sure the empty reply has been
    // handled before requests are counted. n is captured by value because the steps run after this
    // loop has ended.
    steps.push_back({[&, n] { return retries() == n && !c.routing_page.scan_in_flight; },
                     [&, n] {
                       EXPECT_EQ(sent("scan_apps"), n);
                       h.timers.advance(999ms);
                       EXPECT_EQ(sent("scan_apps"), n) << "not before a second has passed";
                       // Completes the second, which triggers the next request. The third pass
                       // thus causes the fourth scan, the one that finds an app.
                       h.timers.advance(1ms);
                     }});
  }
  // Two apps means that both replies are in: the editor from the fourth app scan and the browser
  // from the running scan.
  steps.push_back({[&] { return c.routing_page.scanned_apps.size() == 2; },
                   [&] {
                     EXPECT_EQ(sent("scan_apps"), 4);
                     EXPECT_EQ(retries(), 0);
                     EXPECT_FALSE(h.window->app_state().apps_scanning());
                     c.window_hidden = true;
                     start_app_cache_release(c);
                     h.timers.advance(240s);
                     EXPECT_EQ(c.routing_page.scanned_apps.size(), 2u) << "kept after four minutes";
                     // Brings the hidden time to 240 + 120 = 360 seconds, past the release point,
                     // while the check before it lies short of it.
                     h.timers.advance(120s);
                     EXPECT_TRUE(c.routing_page.scanned_apps.empty()) << "released after six";
                     EXPECT_FALSE(c.routing_page.scan_results_held);
                   }});
  // The request reaches the service's input some time after the caches are dropped here, so it is
  // awaited as a step of its own, with no action.
  steps.push_back({[&] { return sent("release_apps_cache") == 1; }, {}});
  ASSERT_TRUE(h.run(std::move(steps)));
}

// Closing the panel while retries run: the next tick stops them.
TEST_F(AppScansTest, ClosedPanelStopsRetries) {
  set_add_rule_open(c(), true);
  on_scan_apps_reply(c(), {{"apps", nlohmann::json::array()}}, "");
  EXPECT_EQ(c().routing_page.empty_scan_retries, 1);
  // Shows the timer really was running, without which the final check that it is inactive would
  // prove nothing.
  ASSERT_TRUE(c().routing_page.scan_retry_timer->active());
  set_add_rule_open(c(), false);
  // One retry interval, so the timer ticks once, finds the panel closed, and resets the count
  // instead of scanning again.
  h.timers.advance(1s);
  EXPECT_EQ(c().routing_page.empty_scan_retries, 0);
  EXPECT_FALSE(state().apps_scanning());
  EXPECT_FALSE(c().routing_page.scan_retry_timer->active());
}

}  // namespace
}  // namespace kuvo_client
