/*
 * Turns a failed order into a text for the user and a failure value for the caller. The text is
 * built from the kind, the message and the service's own path, and goes to both the events and the
 * log.
 */
#include "core/src/engine_run/report_failure.h"

#include <filesystem>
#include <system_error>

#include "core/src/engine_run/failure_texts.h"
#include "core/src/log/service_log.h"
#include "core/src/vpn/vpn_service.h"

namespace kuvocore {

std::optional<std::string> own_exe_path() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path.string();
}

TunnelFailure report_failure(VpnService& vpn, std::string_view prefix, std::string kind,
                             std::string message) {
  if (!vpn.order_waiting()) {
    std::string shown = "❌ ";
    shown += prefix;
    shown += connect::failure_user_text(kind, message, own_exe_path());
    vpn.events.emit_state(TunnelState::Disconnected, shown);
    log_vpn(shown);
  }
  // Moved only here, because the user's text above still reads both strings.
  return TunnelFailure{std::move(kind), std::move(message)};
}

}  // namespace kuvocore
