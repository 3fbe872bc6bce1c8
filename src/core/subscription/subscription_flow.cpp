/*
 * Carries the account's subscription from a server reply into the controller's fields and from
 * there to the window. refresh_subscription sends the request, on_subscription stores the answer,
 * and the refresh functions build texts from the stored fields, so they can run again without a
 * new request. The notice functions form a loop in which closing one notice shows the next or
 * enters the workspace.
 */
#include "src/core/subscription/subscription_flow.h"

#include <algorithm>

#include "src/core/account/launch_request.h"
#include "src/core/app/app_controller.h"
#include "src/core/app/pending_steps.h"
#include "src/core/app/qt_text.h"
#include "src/core/app/ui_actions.h"
#include "src/core/locations/location_flow.h"
#include "src/core/subscription/subscription_texts.h"

namespace kuvo_client {
namespace {

// The window is held weakly: when it is gone the write is skipped, while the controller's fields
// keep their values. The callable runs before on_state returns, so callers may capture locals by
// reference.
template <typename Write>
void on_state(AppController& controller, Write write) {
  if (auto window = controller.main_window.upgrade()) write(window->app_state());
}

}  // namespace

void refresh_subscription(AppController& controller) {
  // A copy, since the request lambda captures the code and the device id by value and does not
  // reach into the controller. Without an account code nothing is sent and the stored state stays
  // as it is.
  const std::string code = controller.account.code;
  if (code.empty()) return;
  using Reply = AccountServer::Reply<SubscriptionDto>;
  launch_request<Reply>(
      controller,
      [code, device = controller.account.device_id](const AccountServer& server) {
        return ask(server.subscription, code, device);
      },
      [](AppController& c, Reply reply) { on_subscription(c, reply); });
}

void on_subscription(AppController& controller, const AccountServer::Reply<SubscriptionDto>& reply) {
  // Kept before the reply overwrites the state, for the comparison at the end.
  const int previous = controller.subscription_state;
  if (reply) {
    controller.subscription_state = subscription_state_of(*reply);
    // Has to be worked out before the two figures are overwritten below, or it would always be
    // false.
    const bool usage_changed = reply->gb_used_whitelist != controller.gb_used_whitelist ||
                               reply->gb_limit_whitelist != controller.gb_limit_whitelist;
    controller.gb_used_whitelist = reply->gb_used_whitelist;
    controller.gb_limit_whitelist = reply->gb_limit_whitelist;
    if (usage_changed && !controller.locations.empty()) refresh_server_lists(controller);
    controller.renewal_at = reply->renewal_at;
    controller.corp_managed = reply->corp_managed;
    // Renewal counts only when it is switched on and there is a saved payment method to charge;
    // otherwise the date is shown as an expiry.
    controller.renews = reply->auto_renew && reply->has_saved_payment_method;
  } else if (controller.subscription_state == kSubscriptionUnknown) {
    // Before the first answer a failure counts as active: nobody is locked out by an outage.
    controller.subscription_state = 1;
    controller.renewal_at.clear();
    controller.renews = false;
  }
  refresh_subscription_lines(controller);
  // The dashboard's buttons follow the subscription.
  on_state(controller, [&](AppState& s) { s.write_connection_state(qt_text(controller.state_word)); });
  refresh_country_model(controller);
  // Only a step into or out of state 0 matters here: 1 to 0 or -1 to 0 rebuilds the lists, while
  // -1 to 1 does not.
  if (!controller.locations.empty() && ((previous == 0) != (controller.subscription_state == 0)))
    refresh_server_lists(controller);
}

void refresh_subscription_lines(AppController& controller) {
  const SubscriptionLines lines = subscription_lines(
      {controller.subscription_state, controller.corp_managed, controller.renews, controller.renewal_at},
      controller.language);
  on_state(controller, [&](AppState& s) {
    s.write_days_left(controller.subscription_state);
    s.write_subscription_corp_managed(controller.corp_managed);
    s.write_subscription_status_text(qt_text(lines.status));
    s.write_subscription_date_text(qt_text(lines.date));
  });
}

void refresh_problem_text(AppController& controller) {
  const std::string line = problem_line(controller.problem_key, controller.problem_who, controller.language);
  on_state(controller, [&](AppState& s) { s.write_subscription_text(qt_text(line)); });
}

// Each notice uses up its own cause before it opens, the flag by being reset and the days by the
// exchange with 0, so the next call moves on. With both set, the used-trial notice comes first,
// the gift after it is dismissed, and the workspace last.
void show_trial_notice(AppController& controller) {
  if (controller.reg_trial_used) {
    controller.reg_trial_used = false;
    controller.trial_notice_pending = true;
    on_state(controller, [](AppState& s) {
      // Empty gift texts clear what an earlier gift notice may have left, as both notices open
      // through the same property.
      s.write_trial_gift_title_text({});
      s.write_trial_gift_body_text({});
      s.write_trial_used_open(true);
    });
    return;
  }
  const std::int64_t days = std::exchange(controller.gift_days, 0);
  if (days < 1) return enter_workspace(controller);
  const GiftNotice notice = gift_notice(days, controller.language);
  controller.trial_notice_pending = true;
  on_state(controller, [&](AppState& s) {
    s.write_trial_gift_title_text(qt_text(notice.title));
    s.write_trial_gift_body_text(qt_text(notice.body));
    s.write_trial_used_open(true);
  });
}

void dismiss_trial_notice(AppController& controller) {
  // Closed before show_trial_notice runs, because that call may open the next notice and a later
  // write would shut it again.
  on_state(controller, [](AppState& s) { s.write_trial_used_open(false); });
  // A second dismissal, with no notice pending, must not enter the workspace again.
  if (!controller.trial_notice_pending) return;
  controller.trial_notice_pending = false;
  show_trial_notice(controller);
}

void choose_region(AppController& controller, int id) {
  // Only a known inactive state leads to the web page; the unknown state -1 goes on to the
  // selection.
  if (controller.subscription_state == 0) return pending::open_web_page(controller, "subscription");
  const auto found = std::ranges::find_if(
      controller.locations, [id](const CountryDto& e) { return e.country.id == std::int64_t{id}; });
  if (found == controller.locations.end()) return;
  select_location(controller, found->country, true);
}

}  // namespace kuvo_client
