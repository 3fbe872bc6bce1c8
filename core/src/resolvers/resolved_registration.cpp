/*
 * Asks resolvectl up to three times whether the tunnel's link has DNS servers and reverts the link
 * whenever it does. Running the command and sleeping are both passed in, so the loop depends on no
 * process or clock of its own. A failed revert is logged as it happens, a successful one only
 * after the last attempt.
 */
#include "core/src/resolvers/resolved_registration.h"

#include <fmt/format.h>

#include <array>

#include "core/src/log/service_log.h"
#include "core/src/resolvers/resolver_texts.h"
#include "kuvo-common/unicode.h"
#include "kuvo-common/unicode_case.h"

namespace kuvocore {
namespace {

using std::chrono::milliseconds;

// These are gaps between attempts, not offsets from the start.
constexpr std::array<milliseconds, 3> kAttemptWaits = {milliseconds(500), milliseconds(2000),
                                                       milliseconds(5000)};

}  // namespace

bool lists_servers(std::string_view output) {
  const auto colon = output.find(':');
  return colon != std::string_view::npos &&
         !kuvo_common::trim_unicode_space(output.substr(colon + 1)).empty();
}

void drop_resolved_registration(const ProgramRunner& resolvectl, const StoppableSleep& sleep) {
  const std::string link(kTunnelLink);
  bool dropped = false;
  for (const auto wait : kAttemptWaits) {
    if (sleep(wait)) return;
    const auto listed = resolvectl({"dns", link});
    if (!listed || !listed->exited_zero) continue;
    if (!lists_servers(kuvo_common::utf8_lossy(listed->out))) continue;
    const auto reverted = resolvectl({"revert", link});
    if (!reverted) {
      log_vpn(fmt::format(fmt::runtime(kRevertFailed), link, reverted.error().text()));
    } else if (reverted->exited_zero) {
      // The loop goes on, so a registration that comes back is reverted again, yet the log gets
      // one line.
      dropped = true;
    } else {
      log_vpn(fmt::format(fmt::runtime(kRevertFailed), link,
                          kuvo_common::trim_unicode_space(kuvo_common::utf8_lossy(reverted->err))));
    }
  }
  if (dropped) log_vpn(fmt::format(fmt::runtime(kRegistrationDropped), link));
}

}  // namespace kuvocore
