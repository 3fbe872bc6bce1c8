#include "kuvo-engine/modes.h"

#include <csignal>

#include "kuvo-common/log.h"
#include "kuvo-engine/engine_log.h"
#include "kuvo-engine/seal_log.h"
#include "kuvo-engine/status.h"
#include "kuvo-tun/system/caps.h"
#include "kuvo-tun/system/tun_bring_up.h"

namespace kuvoengine {

namespace {
constexpr std::string_view kNoConfigPath = "не задан путь к конфигу";
constexpr std::string_view kSurvey = "--survey";
constexpr std::string_view kRestore = "--restore";
constexpr std::string_view kSealLog = "--seal-log";
}  // namespace

int engine_main(std::span<const std::string_view> args) {
  // A closed stdout or stderr only makes writes fail.
  std::signal(SIGPIPE, SIG_IGN);

  // Before the log level is read: this path logs nothing whatever KUVO_LOG says.
  if (args.size() < 2) {
    send_status(false, ReportKind::Config, kNoConfigPath);
    return 2;
  }
  install_engine_logger();
  kuvo_tun::inherit_net_caps();

  const std::string_view first = args[1];
  if (first == kSurvey) return survey_mode();
  if (first == kRestore) return restore_mode(args.size() > 2 ? args[2] : kuvo_tun::kDefaultInterfaceName);
  if (first == kSealLog) return seal_support_log();
  return tunnel_mode(first);
}

}  // namespace kuvoengine
