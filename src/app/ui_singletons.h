#pragma once
// The one window's AppState and UiText, handed to QML when a component first names
// them. The host installs them before it loads any QML; the QML module's singleton
// registration reads them from here.
#include "src/core/ui/app_state.h"
#include "src/core/ui/ui_text.h"

namespace kuvo_client {

// Where the compiled-in module lives among the resources, and the main window in it.
inline constexpr const char* kUiImportPath = "qrc:/qt/qml";
inline constexpr const char* kUiMainWindow = "qrc:/qt/qml/Kuvo/Ui/Main.qml";

struct UiSingletons {
  AppState* app_state = nullptr;
  UiText* ui_text = nullptr;
};

void install_ui_singletons(UiSingletons singletons);
const UiSingletons& ui_singletons();

}  // namespace kuvo_client
