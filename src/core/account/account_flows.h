#pragma once
// The account paths of the controller: sign-up (settings, billing country, invite or
// none, the link invite), log-in, deletion and the way back to the welcome screen.
// UI thread only; the requests run on request threads.
#include <string>

#include "src/core/account/account_server.h"

namespace kuvo_client {

class AppController;

void refresh_account_number(AppController& controller);
void prefetch_public_settings(AppController& controller, bool force);
void show_billing_choice(AppController& controller, const std::string& country);
void continue_sign_up(AppController& controller);

// The callbacks.
void start_sign_up(AppController& controller);
void sign_up(AppController& controller);
void submit_invite_code(AppController& controller);
void register_account(AppController& controller);
void log_in(AppController& controller);
void delete_account(AppController& controller);

// Start-up asks whether an invite waits for this device (or its installation file).
void start_pending_invite_request(AppController& controller);
// The reply to start-up's question for an invite; `from_installation` when the code
// came from the installation file's name.
void on_pending_invite(AppController& controller, bool from_installation,
                       const AccountServer::Reply<PendingInvite>& reply);

void return_to_welcome(AppController& controller);

// Leaves the connection as a log-out does: the attempt is over, nothing is wanted, the
// traffic count stops and the service is told to disconnect.
void leave_connection(AppController& controller);

}  // namespace kuvo_client
