#pragma once
// The controller's side of the subscription: asking for it, keeping what the reply
// says, the settings page's lines, the notice after a registration, the dashboard's
// service card and its problem line. UI thread only.
#include "src/core/account/account_server.h"

namespace kuvo_client {

class AppController;

void refresh_subscription(AppController& controller);
void on_subscription(AppController& controller, const AccountServer::Reply<SubscriptionDto>& reply);
void refresh_subscription_lines(AppController& controller);
void refresh_problem_text(AppController& controller);

// The callbacks.
void show_trial_notice(AppController& controller);
void dismiss_trial_notice(AppController& controller);
void choose_region(AppController& controller, int id);

}  // namespace kuvo_client
