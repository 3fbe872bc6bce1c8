/*
 * Records the word in the controller even when the window is gone; only the display depends on the
 * window.
 */
#include "src/core/app/connection_state.h"

#include "src/core/app/app_controller.h"

namespace kuvo_client {

void apply_state_word(AppController& controller, std::string_view word) {
  controller.state_word = std::string(word);
  if (auto window = controller.main_window.upgrade())
    window->app_state().write_connection_state(QString::fromUtf8(word.data(), static_cast<int>(word.size())));
}

}  // namespace kuvo_client
