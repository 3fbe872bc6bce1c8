#pragma once
// The controller's side of the support log: one upload at a time, started by the user
// (with toasts) or by the retry 30 s after start-up (silent). UI thread only.
namespace kuvo_client {

class AppController;

enum class SupportMode { User, Retry };

void send_support_log(AppController& controller, SupportMode mode);
void retry_support_log(AppController& controller);

}  // namespace kuvo_client
