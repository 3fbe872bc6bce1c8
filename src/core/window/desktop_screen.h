#pragma once
// What the window handling asks of the X server directly: the work area, the screen,
// the pointer and the final move of the native window. The program answers over xcb;
// tests hand in their own answers. Without an X server every question has no answer.
#include <QPoint>
#include <QRect>
#include <QSize>
#include <optional>

namespace kuvo_client {

struct PointerState {
  QPoint position;  // root-window pixels
  bool button1 = false;
};

class DesktopScreen {
 public:
  virtual ~DesktopScreen() = default;
  // _NET_WORKAREA of the root window, when it has a non-empty one.
  virtual std::optional<QRect> work_area() = 0;
  virtual std::optional<QSize> screen_size() = 0;
  virtual std::optional<PointerState> query_pointer() = 0;
  // Moves the native window; a failure is ignored.
  virtual void move_window(unsigned long window, QPoint position) = 0;
};

}  // namespace kuvo_client
