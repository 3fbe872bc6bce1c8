/*
 * Hands key presses, releases and shortcut overrides to a filter that consumes none, and leaves
 * other events to QObject's default handling.
 */
#include "src/app/key_filter.h"

#include <QEvent>
#include <QKeyEvent>

namespace kuvo_client {

bool main_window_key_filter(QKeyEvent&) { return false; }

bool KeyFilterHook::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride: return main_window_key_filter(static_cast<QKeyEvent&>(*event));
    default: return QObject::eventFilter(watched, event);
  }
}

}  // namespace kuvo_client
