#pragma once
// Application suggestions for the routing page's add panel: the service scans the
// installed and the running applications; the client retries empty answers while the
// panel stays open, merges the two lists, keeps each icon decoded once, and releases
// everything (on both sides) once the window has been hidden for about five minutes.
#include <QImage>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/core/routing/routing_page_state.h"

namespace kuvo_client {

class AppController;

inline constexpr std::uint8_t kEmptyScanRetries = 15;
inline constexpr std::chrono::milliseconds kScanRetryAfter{1000};
inline constexpr std::chrono::milliseconds kFirstCacheReleaseRun{5000};
inline constexpr std::chrono::milliseconds kCacheReleaseEvery{300'000};

std::vector<ScannedApp> parse_scanned_apps(const nlohmann::json& result);
// The image of an icon data URL (the Base64 after "base64,"): a raster image as
// premultiplied RGBA; nothing for no payload, bad Base64, SVG or undecodable bytes.
std::optional<QImage> decode_app_icon(std::string_view icon);
// The image:// address under which the window finds the icon of an application.
std::string app_icon_url(std::string_view exe_path);

bool wants_app_scan(const AppController& controller);
void start_app_scan(AppController& controller);
void retry_app_scan(AppController& controller);
void on_scan_apps_reply(AppController& controller, const nlohmann::json& result, const std::string& error);
void on_scan_running_reply(AppController& controller, const nlohmann::json& result, const std::string& error);
void store_scanned_apps(AppController& controller, std::vector<ScannedApp> apps);
void refresh_app_suggestions(AppController& controller);
void pick_app_suggestion(AppController& controller, int row);

// The hidden window's release chain: a first run after 5 s, then every 300 s.
void start_app_cache_release(AppController& controller);
void release_app_caches(AppController& controller);

}  // namespace kuvo_client
