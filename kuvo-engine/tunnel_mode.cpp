#include <fmt/format.h>

#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "kuvo-common/runtime/runtime.h"
#include "kuvo-core/config/config.h"
#include "kuvo-engine/modes.h"
#include "kuvo-engine/resolve/read_config.h"
#include "kuvo-engine/status.h"

namespace kuvoengine {

namespace {
constexpr std::size_t kRuntimeWorkers = 2;
constexpr std::string_view kNoBringUp = "эта сборка пока не умеет поднимать туннель";

ReportKind report_kind(IntakeErrorKind kind) {
  return kind == IntakeErrorKind::Config ? ReportKind::Config : ReportKind::Create;
}

// Runs on the main thread inside the runtime, where the control loop will run. A start
// that fails writes one failure line and ends with 1, as a failed bring-up will: the
// document is read and typed first, so the service sees the real reason.
asio::awaitable<int> start_without_bring_up(std::string config_path) {
  auto tree = read_config(config_path);
  if (!tree) {
    send_status(false, report_kind(tree.error().kind), tree.error().text);
    co_return 1;
  }
  const auto parsed = kuvo_core::config::parse_config(std::move(*tree));
  if (!parsed) {
    send_status(false, ReportKind::Config, parsed.error().text);
    co_return 1;
  }
  // The bring-up and its control loop are not part of this build yet.
  send_status(false, ReportKind::Start, kNoBringUp);
  co_return 1;
}
}  // namespace

int tunnel_mode(std::string_view config_path) {
  auto runtime = kuvo_common::runtime::Runtime::create(kRuntimeWorkers);
  if (!runtime) {
    send_status(false, ReportKind::Create, fmt::format("рантайм: {}", runtime.error()));
    return 1;
  }
  const int code = (*runtime)->block_on(start_without_bring_up(std::string(config_path)));
  (*runtime)->shutdown();
  return code;
}

}  // namespace kuvoengine
