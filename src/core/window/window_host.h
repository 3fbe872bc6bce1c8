#pragma once
// The seam between the core and the main window. The core asks a WindowHost for the
// window (its two globals, its two input texts and its native window) and keeps only a
// weak handle to it; the Quick host draws it, the headless host stands in for tests and
// the driver. Failures of the window system come back as WindowError.
#include <QPoint>
#include <QPointF>
#include <QSize>
#include <QString>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "src/core/ui/app_state.h"
#include "src/core/ui/ui_text.h"

namespace kuvo_client {

struct WindowError {
  std::string message;
};

// The toolkit window behind the main window: its size, place, scale and state.
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  virtual double scale_factor() const = 0;
  virtual QSize inner_size() const = 0;
  virtual QPoint outer_position() const = 0;
  virtual QSize outer_size() const = 0;
  virtual void request_inner_size(QSize size) = 0;
  virtual void set_outer_position(QPoint position) = 0;
  virtual void minimise() = 0;
  virtual bool is_minimised() const = 0;
  virtual bool is_visible() const = 0;
  virtual void hide() = 0;
  virtual void focus() = 0;
  virtual void set_icon(const QString& path) = 0;
  // A left-button release at a point of the window (logical pixels), as if the window
  // system had sent it: the end of a resize or drag the window did not see itself.
  virtual void send_pointer_released(QPointF position) = 0;
  // The X11 window id, when the window is on X11.
  virtual std::optional<unsigned long> x11_window_id() const = 0;
};

class MainWindow {
 public:
  virtual ~MainWindow() = default;
  virtual AppState& app_state() = 0;
  virtual UiText& ui_text() = 0;
  virtual NativeWindow& native_window() = 0;
  // The log-in form's account-number input and the sign-up form's invite-code input:
  // the core reads them when a callback runs and never changes them.
  virtual QString login_number_input() const = 0;
  virtual QString invite_code_input() const = 0;
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Makes and builds the main window with every member at its default.
  virtual std::shared_ptr<MainWindow> new_main_window() = 0;
  // Connects the window to the window system, once; later calls change nothing.
  virtual std::expected<void, WindowError> create_main_window_adapter(MainWindow& window) = 0;
  virtual std::expected<void, WindowError> show_main_window(MainWindow& window) = 0;
};

// The controller's weak handle: it gives the window only while the window exists and
// only on the thread that made the handle (the UI thread), else nothing.
class MainWindowHandle {
 public:
  MainWindowHandle() = default;
  explicit MainWindowHandle(const std::shared_ptr<MainWindow>& window)
      : window_(window), thread_(std::this_thread::get_id()) {}

  std::shared_ptr<MainWindow> upgrade() const {
    if (std::this_thread::get_id() != thread_) return nullptr;
    return window_.lock();
  }

 private:
  std::weak_ptr<MainWindow> window_;
  std::thread::id thread_;
};

}  // namespace kuvo_client
