/*
 * Starts support log uploads for the controller and decides whether an earlier failed one is tried
 * again. A user request and a retry share one path: the running flag is taken, a snapshot and the
 * account code are copied, and the upload is launched through the request table. The retry first
 * reads the marker a failed upload left behind and lets retry_action choose between deleting it,
 * waiting and sending.
 */
#include "src/core/support/support_flow.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "src/core/api/api_client.h"
#include "src/core/app/app_controller.h"
#include "src/core/app/ui_actions.h"
#include "src/core/log/client_log.h"
#include "src/core/paths/client_paths.h"
#include "src/core/support/support_upload.h"

namespace kuvo_client {
namespace {

// The locations list and the subscription figures come with the account work; until
// then the snapshot carries what the controller holds.
SupportSnapshot take_snapshot(const AppController& controller) {
  SupportSnapshot snapshot{.state = controller.state_word,
                           .servers = {},
                           .subscription = "не известна; белые списки 0 МБ из 0 ГБ",
                           .selected = {}};
  if (controller.selected_location)
    snapshot.selected = std::pair{controller.selected_location->id, controller.selected_location->name};
  return snapshot;
}

}  // namespace

void send_support_log(AppController& controller, SupportMode mode) {
  if (controller.support_upload_running) return;
  // Taken before the launch so that a second call returns at once. Both the result handler and the
  // last callback given to launch release it; a path that left it set would block later uploads.
  controller.support_upload_running = true;
  if (mode == SupportMode::User) show_toast(controller, "log_sending");
  const std::string account = controller.account.code;
  SupportSnapshot snapshot = take_snapshot(controller);
  controller.request_table().launch(
      controller.services.loop,
      RequestTable<AppController>::expecting<bool>([mode](AppController& c, bool sent) {
        c.support_upload_running = false;
        if (mode == SupportMode::User) show_toast(c, sent ? "log_sent" : "err_log_send");
      }),
      [snapshot = std::move(snapshot), account] {
        // The job works on its own copies of the snapshot and account and does not read the
        // controller. The std::any must hold a bool, the type named in expecting above.
        return std::any(
            upload_support_log(snapshot, account, process_api_client(), exe_dir() / "kuvoengine"));
      },
      [&controller] { controller.support_upload_running = false; });
}

void retry_support_log(AppController& controller) {
  std::ifstream in(send_pending_path(), std::ios::binary);
  // No marker means no failed upload is waiting.
  if (!in) return;
  const std::string marker{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto now = controller.services.clock.wall_now();
  // Stays empty if stat fails, and retry_action then cannot answer Stop.
  std::optional<std::int64_t> mtime;
  struct stat info {};
  if (::stat(send_pending_path().c_str(), &info) == 0) mtime = info.st_mtim.tv_sec;
  const auto now_secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  switch (retry_action(marker, now_secs, mtime)) {
    case RetryAction::Delete: return clear_send_pending();
    case RetryAction::Stop: return;
    case RetryAction::Retry: break;
  }
  // Checked after the marker's age, so an outdated marker goes even with no account; a fresh one
  // stays for a later try.
  if (controller.account.code.empty()) return;
  log_line(kClientPrefix, "журнал для поддержки: повтор не ушедшего");
  send_support_log(controller, SupportMode::Retry);
}

}  // namespace kuvo_client
