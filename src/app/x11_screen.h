#pragma once
// The screen as the window manager offers it, asked of the X server directly: the work
// area of the root window (_NET_WORKAREA, the first desktop's), else the default
// screen's size. One connection per process, made on first use.
#include <QSize>
#include <optional>

#include "src/core/window/desktop_screen.h"

namespace kuvo_client {

// The usable area in pixels; none without an X server.
std::optional<QSize> usable_screen_size();
// The window handling's questions over the same connection.
class X11DesktopScreen final : public DesktopScreen {
 public:
  std::optional<QRect> work_area() override;
  std::optional<QSize> screen_size() override;
  std::optional<PointerState> query_pointer() override;
  void move_window(unsigned long window, QPoint position) override;
};

// Whether an X server answers on the display the environment names.
bool x11_display_available();

}  // namespace kuvo_client
