#include "kuvo-engine/modes.h"
#include "kuvo-engine/status.h"

namespace kuvoengine {

namespace {
constexpr std::string_view kNoBringUp = "эта сборка пока не умеет поднимать туннель";
}  // namespace

int tunnel_mode(std::string_view config_path) {
  // The bring-up and its control loop are not part of this build yet: say so the way
  // a failed start says it, so that the service shows a reason instead of a crash.
  (void)config_path;
  send_status(false, ReportKind::Start, kNoBringUp);
  return 1;
}

}  // namespace kuvoengine
