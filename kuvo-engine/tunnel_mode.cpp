#include <utility>

#include "kuvo-core/config/config.h"
#include "kuvo-engine/modes.h"
#include "kuvo-engine/resolve/read_config.h"
#include "kuvo-engine/status.h"

namespace kuvoengine {

namespace {
constexpr std::string_view kNoBringUp = "эта сборка пока не умеет поднимать туннель";

ReportKind report_kind(IntakeErrorKind kind) {
  return kind == IntakeErrorKind::Config ? ReportKind::Config : ReportKind::Create;
}
}  // namespace

int tunnel_mode(std::string_view config_path) {
  // A start that fails writes one failure line and ends with 1, as a failed bring-up
  // will: the document is read and typed first, so the service sees the real reason.
  auto tree = read_config(config_path);
  if (!tree) {
    send_status(false, report_kind(tree.error().kind), tree.error().text);
    return 1;
  }
  const auto parsed = kuvo_core::config::parse_config(std::move(*tree));
  if (!parsed) {
    send_status(false, ReportKind::Config, parsed.error().text);
    return 1;
  }
  // The bring-up and its control loop are not part of this build yet.
  send_status(false, ReportKind::Start, kNoBringUp);
  return 1;
}

}  // namespace kuvoengine
