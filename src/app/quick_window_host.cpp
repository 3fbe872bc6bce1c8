/*
 * Implements the main window on top of a QQuickView. The constructor loads the QML,
 * create_main_window_adapter then reports load errors and makes the native window, and
 * show_main_window puts it on screen. Failures come back as WindowError values, so the steps must
 * run in that order for a load error to be noticed before showing.
 */
#include "src/app/quick_window_host.h"

#include <QGuiApplication>
#include <QIcon>
#include <QMouseEvent>
#include <QQmlEngine>

#include "src/app/ui_singletons.h"

namespace kuvo_client {

double QuickNativeWindow::scale_factor() const { return window_.devicePixelRatio(); }
QSize QuickNativeWindow::inner_size() const { return window_.size(); }
QPoint QuickNativeWindow::outer_position() const { return window_.framePosition(); }
QSize QuickNativeWindow::outer_size() const { return window_.frameGeometry().size(); }
void QuickNativeWindow::request_inner_size(QSize size) { window_.resize(size); }
void QuickNativeWindow::set_outer_position(QPoint position) { window_.setFramePosition(position); }
void QuickNativeWindow::minimise() { window_.showMinimized(); }
bool QuickNativeWindow::is_minimised() const { return (window_.windowStates() & Qt::WindowMinimized) != 0; }
bool QuickNativeWindow::is_visible() const { return window_.isVisible(); }
void QuickNativeWindow::hide() { window_.hide(); }

void QuickNativeWindow::focus() {
  // Clears only the minimised bit, so a maximised window comes back maximised.
  window_.setWindowStates(window_.windowStates() & ~Qt::WindowMinimized);
  window_.raise();
  window_.requestActivate();
}

void QuickNativeWindow::set_icon(const QString& path) { window_.setIcon(QIcon(path)); }

void QuickNativeWindow::send_pointer_released(QPointF position) {
  // LeftButton is the button that changed; NoButton says none is still held after the release.
  QMouseEvent release(QEvent::MouseButtonRelease, position, window_.mapToGlobal(position), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  // sendEvent delivers before returning, so an event on the stack is enough.
  QCoreApplication::sendEvent(&window_, &release);
}

std::optional<unsigned long> QuickNativeWindow::x11_window_id() const {
  if (QGuiApplication::platformName() != "xcb") return std::nullopt;
  // Only on the xcb platform is winId an X11 window id, hence the check above.
  return static_cast<unsigned long>(window_.winId());
}

QuickMainWindow::QuickMainWindow() {
  // One window per process: the QML module's singletons are this window's objects.
  install_ui_singletons({.app_state = &app_state_, .ui_text = &ui_text_});
  view_.engine()->addImportPath(QString(kUiImportPath));
  view_.setResizeMode(QQuickView::SizeViewToRootObject);
  view_.setTitle("Kuvo Connect");
  // Loading starts here, so the singletons and the import path must already be in place: the QML
  // may ask for both.
  view_.setSource(QUrl(QString(kUiMainWindow)));
}

std::shared_ptr<MainWindow> QuickWindowHost::new_main_window() { return std::make_shared<QuickMainWindow>(); }

std::expected<void, WindowError> QuickWindowHost::create_main_window_adapter(MainWindow& window) {
  // The unchecked cast relies on the window having come from new_main_window.
  auto& quick = static_cast<QuickMainWindow&>(window);
  // setSource returns nothing, so a failed load shows up only in the view's status.
  if (quick.view().status() == QQuickView::Error) {
    QString errors;
    for (const auto& error : quick.view().errors()) errors += error.toString() + "; ";
    return std::unexpected(WindowError{"the window's interface did not load: " + errors.toStdString()});
  }
  // Makes the native window without showing it; a null handle afterwards means the platform gave
  // none.
  quick.view().create();
  if (quick.view().handle() == nullptr)
    return std::unexpected(WindowError{"the window system made no window"});
  return {};
}

std::expected<void, WindowError> QuickWindowHost::show_main_window(MainWindow& window) {
  auto& quick = static_cast<QuickMainWindow&>(window);
  quick.view().show();
  if (!quick.view().isVisible()) return std::unexpected(WindowError{"the window could not be shown"});
  return {};
}

}  // namespace kuvo_client
