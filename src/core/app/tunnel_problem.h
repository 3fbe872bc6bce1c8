#pragma once
// The service's word that something stands in the tunnel's way (or no longer does):
// logged every time, shown as a toast only when it changed, and kept for the
// dashboard's problem line.
#include <string>

namespace kuvo_client {

class AppController;

void on_problem_event(AppController& controller, const std::string& key, const std::string& who);

}  // namespace kuvo_client
