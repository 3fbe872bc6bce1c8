/*
 * Carries a release from the check to its installation. A check or a saved release file ends in
 * set_pending_release, which holds the offer and mirrors it to the window; start_update_download
 * copies that offer into a request, and its result arrives in install_update. There an AppImage is
 * replaced in place, while a package goes through the pkexec route or, if that cannot start, a
 * direct one. A started installation ends in hand_over; a failed one leaves the client running
 * with the offer still pending.
 */
#include "src/core/update/update_flow.h"

#include <cstdlib>

#include <fmt/format.h>
#include <QString>

#include "src/core/api/api_client.h"
#include "src/core/app/app_controller.h"
#include "src/core/app/ui_actions.h"
#include "src/core/log/client_log.h"
#include "src/core/paths/client_paths.h"
#include "src/core/update/install_routes.h"
#include "src/core/update/release_file.h"
#include "src/core/update/update_client_texts.h"
#include "src/core/update/update_download.h"
#include "src/update/update_texts.h"
#include "src/update/version_compare.h"

namespace kuvo_client {
namespace {

using DownloadResult = std::expected<std::filesystem::path, std::string>;

// Request bodies reach the client through this, so they need no reference to the controller.
ApiClient& api() { return process_api_client(); }

// The error text goes to the log; the toast is the same for each failure.
void install_failed(AppController& controller, std::string_view text) {
  log_line(kClientPrefix, fmt::format(fmt::runtime(update_texts::kInstallFailed), text));
  show_toast(controller, "update_failed");
}

void hand_over(AppController& controller) {
  shutdown_core(controller);
  controller.services.loop.quit();
}

void install_update(AppController& controller, DownloadResult downloaded) {
  // Read before hand_over shuts the core down, so it records the tunnel as the user had it: "1" if
  // it was wanted or up.
  const std::string resume = controller.tunnel_wanted || controller.link.tunnel_up ? "1" : "0";
  if (!downloaded) return install_failed(controller, downloaded.error());
  // The AppImage runtime sets APPIMAGE to the image's own path, which is the file to replace.
  if (const char* image = std::getenv("APPIMAGE")) {
    auto replaced = replace_appimage(*downloaded, image, resume);
    if (!replaced) return install_failed(controller, replaced.error());
    return hand_over(controller);
  }
  // Anything but a package is never opened: it would run as whatever the desktop makes of it.
  if (package_extension(*downloaded).empty())
    return install_failed(controller, fmt::format("не пакет: {}", downloaded->string()));
  std::error_code error;
  // An unreadable link becomes an error in `started`, so it leads to the direct install below
  // instead of ending the update.
  const auto app = std::filesystem::read_symlink("/proc/self/exe", error);
  auto started = error ? std::expected<void, std::string>(std::unexpected(error.message()))
                       : start_package_install(PackageRoute{.package = *downloaded,
                                                            .installer = exe_dir() / "kuvo-update",
                                                            .app = app,
                                                            .resume = resume});
  if (!started) {
    log_line(kClientPrefix, fmt::format("установка через pkexec недоступна: {}", started.error()));
    // The direct route gets the package alone, without the resume flag or the program's path.
    auto direct = start_direct_install(*downloaded);
    if (!direct) return install_failed(controller, direct.error());
  }
  hand_over(controller);
}

}  // namespace

bool is_store_managed() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || exe.parent_path().empty()) return false;
  // symlink_status does not follow the marker, so even a dangling link of that name counts.
  return std::filesystem::exists(std::filesystem::symlink_status(exe.parent_path() / "store-managed", error));
}

// The version is written before the flag, so the offer never appears with an older version's text.
// Without a window the release is still stored.
void set_pending_release(AppController& controller, std::optional<FetchedRelease> release) {
  if (auto window = controller.main_window.upgrade()) {
    if (release) window->app_state().write_update_version(QString::fromStdString(release->release.version));
    window->app_state().write_update_available(release.has_value());
  }
  controller.pending_release = std::move(release);
}

void offer_saved_update(AppController& controller) {
  auto saved = read_release_file(update_json_path());
  if (!saved) return;
  if (!kuvo_update::is_newer_version(saved->version, kuvo::settings::client_version))
    return remove_update_json();
  // The file holds just the release, so the other two members start empty.
  set_pending_release(controller, FetchedRelease{std::move(*saved), {}, {}});
}

// A failed check keeps the current offer and the saved file; a successful one without a release
// removes both.
void handle_update_check(AppController& controller, FetchResult result) {
  if (!result) {
    log_line(kClientPrefix, fmt::format(fmt::runtime(kuvo_update::texts::kCheckFailed), result.error()));
    return;
  }
  if (!*result) {
    remove_update_json();
    return set_pending_release(controller, std::nullopt);
  }
  (void)write_release_file(update_json_path(), (*result)->release);
  // Moved last, because the file is written from the same object.
  set_pending_release(controller, std::move(*result));
}

void check_for_update(AppController& controller) {
  if (is_store_managed()) return;
  controller.request_table().launch(controller.services.loop,
                                    RequestTable<AppController>::expecting<FetchResult>(handle_update_check),
                                    [] { return std::any(fetch_release(api(), current_install_kind())); });
}

void start_update_download(AppController& controller) {
  if (!controller.pending_release) return;
  // The worker owns this copy, so a later check may replace pending_release meanwhile.
  FetchedRelease offered = *controller.pending_release;
  show_toast(controller, "update_downloading");
  controller.request_table().launch(
      controller.services.loop, RequestTable<AppController>::expecting<DownloadResult>(install_update),
      [offered = std::move(offered)]() mutable {
        return std::any(download_update(std::move(offered), api(), cache_dir()));
      });
}

}  // namespace kuvo_client
