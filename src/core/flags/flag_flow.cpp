/*
 * Takes a flag from its URL to a picture that rows can show. ensure_flag runs on the UI thread and
 * hands download_flag to launch_request; store_flag then puts the result into the controller's
 * FlagCache, where shown_flag looks it up. The downloading set keeps a URL from being requested
 * twice at once, so a URL has to leave it on failure as well as on success.
 */
#include "src/core/flags/flag_flow.h"

#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "src/core/account/launch_request.h"
#include "src/core/app/app_controller.h"
#include "src/core/files/write_file_atomic.h"
#include "src/core/locations/location_flow.h"
#include "src/core/log/client_log.h"

namespace kuvo_client {
namespace {

constexpr std::string_view kFlagFailed = "флаг {}: {}";
constexpr std::string_view kNoAgent = "нет HTTP-клиента";

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

void ensure_flag(AppController& controller, const std::string& url) {
  if (url.empty() || controller.flags.loaded.contains(url)) return;
  // insert reports false when the URL is already in the set, so the test and the mark are one
  // step.
  if (!controller.flags.downloading.insert(url).second) return;
  // The worker lambda captures only a copy of the URL, not the controller, whose flag cache
  // belongs to the UI thread.
  launch_request<FlagResult>(
      controller, [url](const AccountServer& server) { return download_flag(server, url); }, store_flag,
      [&controller, url] { controller.flags.downloading.erase(url); });
}

FlagResult download_flag(const AccountServer& server, const std::string& url) {
  const std::filesystem::path file = flag_cache_path(url);
  std::string bytes = read_whole(file);
  // A missing, unreadable or empty cache file all give an empty string and lead to a fetch.
  if (bytes.empty()) {
    auto body = server.fetch_flag ? server.fetch_flag(url) : std::unexpected(std::string(kNoAgent));
    if (!body) {
      log_line(kClientPrefix, fmt::format(fmt::runtime(kFlagFailed), url, body.error()));
      return {.url = url, .image = {}, .shown = {}};
    }
    bytes = std::move(*body);
    (void)write_file_atomic(file, bytes);
  }
  const auto decoded = decode_flag_image(bytes);
  if (!decoded) {
    // Else one bad reply would hide this flag for good.
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    return {.url = url, .image = {}, .shown = {}};
  }
  // The disk keeps the bytes as they were fetched; the round cut is made anew on each read from
  // the cache.
  DecodedImage round = round_flag(*decoded);
  std::string shown = flag_data_url(round);
  return {.url = url, .image = std::move(round), .shown = std::move(shown)};
}

void store_flag(AppController& controller, FlagResult result) {
  // Comes before the check for a picture, so that a failed URL can be asked for again by a later
  // ensure_flag.
  controller.flags.downloading.erase(result.url);
  if (!result.image) return;
  const DecodedImage& pixels = *result.image;
  QImage image(static_cast<int>(pixels.width), static_cast<int>(pixels.height),
               QImage::Format_RGBA8888_Premultiplied);
  // Source rows are packed without gaps, so row y starts at y * width * 4: with a width of 20, row
  // 2 starts at byte 160.
  for (std::uint32_t y = 0; y < pixels.height; ++y)
    std::copy_n(pixels.rgba.data() + std::size_t{y} * pixels.width * 4, std::size_t{pixels.width} * 4,
                image.scanLine(static_cast<int>(y)));
  controller.flags.loaded[result.url] = FlagPicture{std::move(image), std::move(result.shown)};
  // The picture must be in the cache before the lists are refreshed, or shown_flag would still
  // return an empty string for it.
  refresh_server_lists(controller);
  refresh_country_model(controller);
}

std::string shown_flag(const AppController& controller, const std::string& url) {
  const auto found = controller.flags.loaded.find(url);
  return found == controller.flags.loaded.end() ? std::string() : found->second.shown;
}

}  // namespace kuvo_client
