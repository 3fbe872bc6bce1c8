/*
 * Takes in a report about the tunnel: it updates the stored key and name, logs, refreshes the
 * problem text and, for a new problem, raises an error toast.
 */
#include "src/core/app/tunnel_problem.h"

#include <fmt/format.h>

#include "src/core/app/app_controller.h"
#include "src/core/app/ui_actions.h"
#include "src/core/log/client_log.h"
#include "src/core/subscription/subscription_flow.h"
#include "src/core/text/replace_all.h"
#include "src/i18n/lookup.h"

namespace kuvo_client {

void on_problem_event(AppController& controller, const std::string& key, const std::string& who) {
  // Must be computed before the fields are overwritten, or no report would look new. An empty key
  // clears the stored one, so the same problem coming back later is announced again.
  const bool changed = key != controller.problem_key || who != controller.problem_who;
  controller.problem_key = key;
  controller.problem_who = who;
  if (key.empty()) {
    log_line(kClientPrefix, "помеха туннелю снята");
    refresh_problem_text(controller);
    return;
  }
  log_line(kClientPrefix, fmt::format("помеха туннелю: {} ({})", key, who));
  refresh_problem_text(controller);
  if (!changed) return;
  std::string text(kuvo::i18n::translate(controller.language, key));
  replace_all(text, "{who}", who);
  show_toast_text(controller, text, true);
}

}  // namespace kuvo_client
