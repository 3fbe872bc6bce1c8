/*
 * Fills the list of applications suggested on the routing page and keeps it in step with the
 * user's input, rules and selection. start_app_scan asks for the installed applications; a filled
 * reply is stored and followed by a request for the running ones, which are merged in, while an
 * empty reply is repeated on a timer. Storing decodes the icons and rebuilds the rows from
 * controller.routing_page, the state these functions share. A second timer chain drops the cached
 * results while the window is hidden, after which the next start scans again.
 */
#include "src/core/routing/app_scans.h"

#include <malloc.h>

#include <QBuffer>
#include <QImageReader>
#include <QUrl>
#include <algorithm>
#include <set>

#include "kuvo-catalogue/catalogue.h"
#include "kuvo-common/base64.h"
#include "kuvo-common/unicode_case.h"
#include "src/core/app/app_controller.h"
#include "src/core/app/qt_text.h"
#include "src/core/routing/routing_page.h"
#include "src/core/ui/rows.h"

namespace kuvo_client {
namespace {

// A member that is missing or not a string reads as empty, so one odd entry does not spoil the
// list.
std::string text_member(const nlohmann::json& entry, const char* name) {
  const auto value = entry.find(name);
  return value != entry.end() && value->is_string() ? value->get<std::string>() : std::string();
}

// Runs `fire` with the controller when the timer fires, unless the controller is gone.
void start_timer(Timer& timer, std::chrono::milliseconds after, void (*fire)(AppController&)) {
  // Only a weak pointer is captured, so a waiting timer does not keep the controller alive.
  std::weak_ptr<AppController> weak = AppControllerSlot::get();
  timer.start_single(after, [weak, fire] {
    if (auto held = weak.lock()) fire(*held);
  });
}

QString initial_of(const std::string& name) {
  const QString text = qt_text(name);
  if (text.isEmpty()) return {};
  // A character outside the Basic Multilingual Plane takes two UTF-16 units, and cutting after the
  // first would leave half of it. A name starting with an emoji gives length 2, while "firefox"
  // gives 1 and the initial F.
  const qsizetype length = text.size() > 1 && text[0].isHighSurrogate() && text[1].isLowSurrogate() ? 2 : 1;
  return text.left(length).toUpper();
}

AppSuggestionItem suggestion_row(const AppController& controller, const ScannedApp& app) {
  const RoutingPageState& page = controller.routing_page;
  const bool has_icon = page.app_icons.contains(app.exe_path);
  return {.icon = has_icon ? qt_text(app_icon_url(app.exe_path)) : QString(),
          .has_icon = has_icon,
          .initial = initial_of(app.name),
          .name = qt_text(app.name),
          .exe_path = qt_text(app.exe_path),
          .selected = page.selected_apps.contains(app.exe_path)};
}

}  // namespace

// A reply of the wrong shape gives an empty list. An entry that is not an object becomes an empty
// ScannedApp, so the result is as long as the list in the reply.
std::vector<ScannedApp> parse_scanned_apps(const nlohmann::json& result) {
  std::vector<ScannedApp> apps;
  if (!result.is_object()) return apps;
  const auto list = result.find("apps");
  if (list == result.end() || !list->is_array()) return apps;
  for (const auto& entry : *list) {
    if (!entry.is_object()) {
      apps.push_back({});
      continue;
    }
    apps.push_back({text_member(entry, "name"), text_member(entry, "exe_path"), text_member(entry, "icon")});
  }
  return apps;
}

std::optional<QImage> decode_app_icon(std::string_view icon) {
  constexpr std::string_view kMarker = "base64,";
  // In "data:image/png;base64,iVBO" the marker is found at 15, so the payload starts at 15 + 7 =
  // 22. What stands before the marker is not examined.
  const auto at = icon.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  const auto bytes =
      kuvo_common::decode_base64(icon.substr(at + kMarker.size()), kuvo_common::Base64Alphabet::Standard,
                                 kuvo_common::Base64Strictness::Lenient);
  if (!bytes) return std::nullopt;
  // The buffer reads from this array and the reader from the buffer, so both must live until the
  // image has been read.
  QByteArray data(reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // Only raster images: a vector icon would need rendering at some size.
  if (reader.format().startsWith("svg")) return std::nullopt;
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  return image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
}

// Percent-encoding makes the whole path one piece of the address: C:\Apps\a.exe becomes
// C%3A%5CApps%5Ca.exe.
std::string app_icon_url(std::string_view exe_path) {
  return "image://app-icons/" + QUrl::toPercentEncoding(qt_text(exe_path)).toStdString();
}

bool wants_app_scan(const AppController& controller) {
  const AppState* state = page_window_state(controller);
  return state && state->all_ru_enabled() && state->routing_tab() == "apps";
}

void start_app_scan(AppController& controller) {
  RoutingPageState& page = controller.routing_page;
  // Results still held are only filtered again; no request is sent until release_app_caches has
  // dropped them.
  if (page.scan_results_held) {
    refresh_app_suggestions(controller);
    return;
  }
  // Set before the check for a running request, so a page that asks during a scan shows it as
  // well.
  if (AppState* state = page_window_state(controller)) state->write_apps_scanning(true);
  if (page.scan_in_flight) return;
  // Keeps a second scan_apps request from starting until on_scan_apps_reply clears it.
  page.scan_in_flight = true;
  controller.link.send_core_request("scan_apps", nullptr, on_scan_apps_reply);
}

// Runs when the retry timer fires, by which time the user may have left the tab. In that case the
// count goes back to 0, so the next visit has all its retries again.
void retry_app_scan(AppController& controller) {
  if (wants_app_scan(controller)) {
    start_app_scan(controller);
    return;
  }
  controller.routing_page.empty_scan_retries = 0;
  if (AppState* state = page_window_state(controller)) state->write_apps_scanning(false);
}

// An error counts as an empty answer. With kEmptyScanRetries at 15, a first request and up to 15
// repeats are sent, one second after each empty reply, before the scanning flag is turned off.
void on_scan_apps_reply(AppController& controller, const nlohmann::json& result, const std::string& error) {
  auto apps = error.empty() ? parse_scanned_apps(result) : std::vector<ScannedApp>();
  RoutingPageState& page = controller.routing_page;
  // Has to be cleared before a retry is due, because start_app_scan sends nothing while it is set.
  page.scan_in_flight = false;
  if (!apps.empty()) {
    page.empty_scan_retries = 0;
    page.scan_results_held = true;
    // Stored before the second request, since on_scan_running_reply merges into the stored list.
    // The rows can already show the installed applications meanwhile.
    store_scanned_apps(controller, std::move(apps));
    controller.link.send_core_request("scan_running", nullptr, on_scan_running_reply);
  } else if (page.empty_scan_retries < kEmptyScanRetries && wants_app_scan(controller)) {
    ++page.empty_scan_retries;
    if (!page.scan_retry_timer) page.scan_retry_timer = controller.services.timers.make_timer();
    start_timer(*page.scan_retry_timer, kScanRetryAfter, retry_app_scan);
  } else {
    page.empty_scan_retries = 0;
    if (AppState* state = page_window_state(controller)) state->write_apps_scanning(false);
  }
}

void on_scan_running_reply(AppController& controller, const nlohmann::json& result,
                           const std::string& error) {
  const auto running = error.empty() ? parse_scanned_apps(result) : std::vector<ScannedApp>();
  // Works on a copy, so the stored list stays untouched when there is nothing to add.
  std::vector<ScannedApp> merged = controller.routing_page.scanned_apps;
  std::set<std::string> known;
  for (const auto& app : merged) known.insert(kuvo_common::to_lower_unicode(app.exe_path));
  bool added = false;
  for (const auto& app : running) {
    std::string key = kuvo_common::to_lower_unicode(app.exe_path);
    // An entry without a path is skipped. The insert refuses paths already known, whether from the
    // installed list or from earlier in this reply, so C:\Apps\A.exe and c:\apps\a.exe count as
    // one application.
    if (key.empty() || !known.insert(std::move(key)).second) continue;
    merged.push_back(app);
    added = true;
  }
  // With nothing new, the list keeps the order in which it was stored and the rows are not
  // rebuilt.
  if (!added) return;
  // By lower-cased name; equal names keep their order (the index breaks the tie).
  std::vector<std::pair<std::string, std::size_t>> order;
  for (std::size_t i = 0; i < merged.size(); ++i)
    order.emplace_back(kuvo_common::to_lower_unicode(merged[i].name), i);
  std::sort(order.begin(), order.end());
  std::vector<ScannedApp> sorted;
  sorted.reserve(merged.size());
  // Each index occurs once in order, so no entry is moved from twice.
  for (const auto& [name, i] : order) sorted.push_back(std::move(merged[i]));
  store_scanned_apps(controller, std::move(sorted));
}

void store_scanned_apps(AppController& controller, std::vector<ScannedApp> apps) {
  RoutingPageState& page = controller.routing_page;
  for (auto& app : apps) {
    // An icon already decoded for this path is kept. The text is dropped afterwards in either
    // case, so the stored list carries no image data; a failed decode leaves the path without an
    // icon.
    if (!app.icon.empty() && !page.app_icons.contains(app.exe_path)) {
      if (auto image = decode_app_icon(app.icon)) page.app_icons.emplace(app.exe_path, std::move(*image));
    }
    app.icon.clear();
  }
  // The list must be in place before the refresh, which builds its rows from it.
  page.scanned_apps = std::move(apps);
  if (AppState* state = page_window_state(controller)) state->write_apps_scanning(false);
  refresh_app_suggestions(controller);
}

void refresh_app_suggestions(AppController& controller) {
  AppState* state = page_window_state(controller);
  if (!state) return;
  // The filter is lower-cased like the names below, so typing FOX finds Firefox. An empty input
  // lets every name through.
  const std::string filter = kuvo_common::to_lower_unicode(state->routing_input().toStdString());
  QList<AppSuggestionItem> rows;
  std::vector<std::string> keys;
  for (const auto& app : controller.routing_page.scanned_apps) {
    const auto& rules = controller.routing.apps;
    // An application that already has a rule is left out; its path is compared without regard to
    // ASCII case.
    if (std::any_of(rules.begin(), rules.end(), [&](const RoutingApp& rule) {
          return kuvo_catalogue::equals_ignoring_ascii_case(rule.exe_path, app.exe_path);
        }))
      continue;
    if (!filter.empty() && kuvo_common::to_lower_unicode(app.name).find(filter) == std::string::npos)
      continue;
    rows.push_back(suggestion_row(controller, app));
    // Added together with the row, so that suggestion_keys[i] is the path behind row i.
    // pick_app_suggestion relies on this.
    keys.push_back(app.exe_path);
  }
  controller.routing_page.suggestion_keys = std::move(keys);
  state->app_suggestions()->reset_items(rows);
}

void pick_app_suggestion(AppController& controller, int row) {
  RoutingPageState& page = controller.routing_page;
  if (row < 0 || static_cast<std::size_t>(row) >= page.suggestion_keys.size()) return;
  const std::string& key = page.suggestion_keys[static_cast<std::size_t>(row)];
  // erase returns the number of removed elements: 1 means the application was selected and now is
  // not, 0 means it has to be inserted.
  const bool selected = !page.selected_apps.erase(key);
  if (selected) page.selected_apps.insert(key);
  if (AppState* state = page_window_state(controller)) {
    RowListModel& model = *state->app_suggestions();
    if (row < model.rowCount()) {
      // Changes the selected value in a copy of this one row and puts it back, which spares a
      // rebuild of the whole list.
      QVariantList values = model.rows()[row];
      values[app_suggestion_roles().indexOf("selected")] = selected;
      model.update_row(row, std::move(values));
    }
  }
  refresh_can_add_rule(controller);
}

// Starts the count anew, so a release needs two runs from here: the first after 5 seconds, the
// second about 305 seconds in.
void start_app_cache_release(AppController& controller) {
  controller.routing_page.release_runs = 0;
  start_timer(*controller.app_cache_release_timer, kFirstCacheReleaseRun, release_app_caches);
}

// The trim asks the C library to return free heap memory to the system. It follows the clearing,
// so memory freed in the same run can be included.
void release_app_caches(AppController& controller) {
  RoutingPageState& page = controller.routing_page;
  ++page.release_runs;
  if (page.release_runs >= 2 && controller.window_hidden) {
    controller.link.send_core_request("release_apps_cache", nullptr);
    // Without this, the next start_app_scan would show the emptied list and send no request.
    page.scan_results_held = false;
    page.scanned_apps.clear();
    page.app_icons.clear();
    refresh_app_suggestions(controller);
  }
  ::malloc_trim(0);
  // The chain ends by itself once the window is visible or the client is quitting;
  // start_app_cache_release begins a new one.
  if (!controller.quitting && controller.window_hidden) {
    start_timer(*controller.app_cache_release_timer, kCacheReleaseEvery, release_app_caches);
  }
}

}  // namespace kuvo_client
