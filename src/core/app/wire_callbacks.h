#pragma once
// Connects the window's two globals to the controller, once at start: the four
// translation calls of UiText and the 40 callbacks of AppState. Handlers hold the
// controller weakly and do nothing once it is gone.
#include <memory>

namespace kuvo_client {

class AppController;
class MainWindow;
class UiText;

void wire_callbacks(MainWindow& window, const std::shared_ptr<AppController>& controller);
// The translation calls alone (the texts' tables), for the UI bench as for the window.
void install_text_handlers(UiText& text);

}  // namespace kuvo_client
