/*
 * Plays the window system in memory: setters change the stored state at once and log a line, so a
 * caller can read back both the result and the order of requests. The host hands out such windows
 * and shows no other kind.
 */
#include "src/core/window/headless_window_host.h"

namespace kuvo_client {

// The size is taken exactly as asked and also serves as outer_size, as there is no frame.
void RecordedNativeWindow::request_inner_size(QSize size) {
  inner_size_ = size;
  requests_ << QString("request_inner_size %1 %2").arg(size.width()).arg(size.height());
}

void RecordedNativeWindow::set_outer_position(QPoint position) {
  outer_position_ = position;
  requests_ << QString("set_outer_position %1 %2").arg(position.x()).arg(position.y());
}

// Visibility stays as it was; show() clears both states.
void RecordedNativeWindow::minimise() {
  minimised_ = true;
  requests_ << "minimise";
}

void RecordedNativeWindow::hide() {
  visible_ = false;
  requests_ << "hide";
}

void RecordedNativeWindow::focus() { requests_ << "focus"; }

void RecordedNativeWindow::set_icon(const QString& path) { requests_ << "set_icon " + path; }

void RecordedNativeWindow::send_pointer_released(QPointF position) {
  requests_ << QString("pointer_released %1 %2").arg(position.x()).arg(position.y());
}

void RecordedNativeWindow::show() {
  visible_ = true;
  minimised_ = false;
  requests_ << "show";
}

std::shared_ptr<MainWindow> HeadlessWindowHost::new_main_window() {
  return std::make_shared<HeadlessMainWindow>();
}

// The window is ignored: the count belongs to the host and stays at 1 after the first call.
std::expected<void, WindowError> HeadlessWindowHost::create_main_window_adapter(MainWindow&) {
  // One adapter per window, as the toolkit's: a second call returns the same one.
  if (adapters_created_ == 0) ++adapters_created_;
  return {};
}

std::expected<void, WindowError> HeadlessWindowHost::show_main_window(MainWindow& window) {
  // show() is not part of NativeWindow, so the concrete type is needed to reach it.
  if (auto* headless = dynamic_cast<HeadlessMainWindow*>(&window)) {
    headless->native_window().show();
    return {};
  }
  return std::unexpected(WindowError{"not a headless window"});
}

}  // namespace kuvo_client
