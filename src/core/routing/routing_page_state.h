#pragma once
// The controller's part of the routing page: the removal the delete dialog asks about,
// the re-apply timer, and the application scans with their icons and picks.
#include <QImage>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/core/loop/timer_service.h"

namespace kuvo_client {

struct PendingRemoval {
  bool is_app = false;
  std::string value;
};

// One application as the service's scans report it; `icon` (a data URL) is emptied
// once the list is stored, so only the decoded image stays.
struct ScannedApp {
  std::string name;
  std::string exe_path;
  std::string icon;

  friend bool operator==(const ScannedApp&, const ScannedApp&) = default;
};

struct RoutingPageState {
  std::optional<PendingRemoval> pending_removal;

  std::vector<ScannedApp> scanned_apps;
  std::map<std::string, QImage> app_icons;   // by exe_path
  std::set<std::string> selected_apps;       // exe_path of every pick
  std::vector<std::string> suggestion_keys;  // exe_path of each suggestion row
  bool scan_results_held = false;
  bool scan_in_flight = false;
  std::uint8_t empty_scan_retries = 0;
  std::unique_ptr<Timer> scan_retry_timer;
  std::uint32_t release_runs = 0;
};

}  // namespace kuvo_client
