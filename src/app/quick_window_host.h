#pragma once
// The main window drawn by Qt Quick: a QQuickView over the UI's root component, with
// AppState and UiText registered as the QML singletons of the module "Kuvo".
#include <QQuickView>
#include <memory>

#include "src/core/window/window_host.h"

namespace kuvo_client {

class QuickNativeWindow final : public NativeWindow {
 public:
  explicit QuickNativeWindow(QQuickWindow& window) : window_(window) {}
  double scale_factor() const override;
  QSize inner_size() const override;
  QPoint outer_position() const override;
  QSize outer_size() const override;
  void request_inner_size(QSize size) override;
  void set_outer_position(QPoint position) override;
  void minimise() override;
  bool is_minimised() const override;
  bool is_visible() const override;
  void hide() override;
  void focus() override;
  void set_icon(const QString& path) override;
  void send_pointer_released(QPointF position) override;
  std::optional<unsigned long> x11_window_id() const override;

 private:
  QQuickWindow& window_;
};

class QuickMainWindow final : public MainWindow {
 public:
  QuickMainWindow();
  AppState& app_state() override { return app_state_; }
  UiText& ui_text() override { return ui_text_; }
  NativeWindow& native_window() override { return native_; }
  // The pages bring the two forms; until then both are empty.
  QString login_number_input() const override { return {}; }
  QString invite_code_input() const override { return {}; }

  QQuickView& view() { return view_; }

 private:
  AppState app_state_;
  UiText ui_text_;
  QQuickView view_;
  QuickNativeWindow native_{view_};
};

class QuickWindowHost final : public WindowHost {
 public:
  std::shared_ptr<MainWindow> new_main_window() override;
  std::expected<void, WindowError> create_main_window_adapter(MainWindow& window) override;
  std::expected<void, WindowError> show_main_window(MainWindow& window) override;
};

}  // namespace kuvo_client
