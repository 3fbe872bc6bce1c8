#pragma once
// A WindowHost without a window, for the core's tests and the driver: the globals are
// real objects, the two input texts are set from outside, and the native window only
// records what was asked of it.
#include <QStringList>

#include "src/core/window/window_host.h"

namespace kuvo_client {

// Keeps the state a window would have and a log of every request, one line each
// (for example "set_outer_position 10 20").
class RecordedNativeWindow final : public NativeWindow {
 public:
  double scale_factor() const override { return scale_factor_; }
  QSize inner_size() const override { return inner_size_; }
  QPoint outer_position() const override { return outer_position_; }
  QSize outer_size() const override { return inner_size_; }
  void request_inner_size(QSize size) override;
  void set_outer_position(QPoint position) override;
  void minimise() override;
  bool is_minimised() const override { return minimised_; }
  bool is_visible() const override { return visible_; }
  void hide() override;
  void focus() override;
  void set_icon(const QString& path) override;
  void send_pointer_released(QPointF position) override;
  std::optional<unsigned long> x11_window_id() const override { return std::nullopt; }

  void show();
  void set_scale_factor(double factor) { scale_factor_ = factor; }
  void set_minimised(bool minimised) { minimised_ = minimised; }
  const QStringList& requests() const { return requests_; }

 private:
  double scale_factor_ = 1.0;
  QSize inner_size_{646, 889};
  QPoint outer_position_;
  bool minimised_ = false;
  bool visible_ = false;
  QStringList requests_;
};

class HeadlessMainWindow final : public MainWindow {
 public:
  AppState& app_state() override { return app_state_; }
  UiText& ui_text() override { return ui_text_; }
  RecordedNativeWindow& native_window() override { return native_; }
  QString login_number_input() const override { return login_number_input_; }
  QString invite_code_input() const override { return invite_code_input_; }

  void set_login_number_input(const QString& text) { login_number_input_ = text; }
  void set_invite_code_input(const QString& text) { invite_code_input_ = text; }

 private:
  AppState app_state_;
  UiText ui_text_;
  RecordedNativeWindow native_;
  QString login_number_input_;
  QString invite_code_input_;
};

class HeadlessWindowHost final : public WindowHost {
 public:
  std::shared_ptr<MainWindow> new_main_window() override;
  std::expected<void, WindowError> create_main_window_adapter(MainWindow& window) override;
  std::expected<void, WindowError> show_main_window(MainWindow& window) override;

  int adapters_created() const { return adapters_created_; }

 private:
  int adapters_created_ = 0;
};

}  // namespace kuvo_client
