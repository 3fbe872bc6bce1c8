#pragma once
// The state word the service reported and what the window shows of it. The full
// connection state (switching, the tray's mark, resuming) comes with connecting.
#include <string_view>

namespace kuvo_client {

class AppController;

void apply_state_word(AppController& controller, std::string_view word);

}  // namespace kuvo_client
