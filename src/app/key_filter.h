#pragma once
// The main window's keyboard filter: it sees every key event of the native window
// before the UI and may swallow it. The pages fill it in; until then it passes all.
#include <QObject>

class QKeyEvent;

namespace kuvo_client {

// True when the event was consumed.
bool main_window_key_filter(QKeyEvent& event);

// Routes the window's key events through main_window_key_filter.
class KeyFilterHook final : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace kuvo_client
