#pragma once
// Connects the window's two globals to the controller, once at start: the four
// translation calls of UiText and the 40 callbacks of AppState. Handlers hold the
// controller weakly and do nothing once it is gone.
#include <memory>

namespace kuvo_client {

class AppController;
class MainWindow;

void wire_callbacks(MainWindow& window, const std::shared_ptr<AppController>& controller);

}  // namespace kuvo_client
