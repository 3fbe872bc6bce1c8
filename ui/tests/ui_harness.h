#pragma once
// The UI bench: the client's QML drawn by the software backend on an offscreen window,
// on a manual animation clock, with the core's own AppState and UiText. A component is
// placed at (0, 0) in a 646 × 889 host (the design surface); rects, pointer positions
// and pixels are in design coordinates, which are window pixels at device ratio 1.
// Texts answer by key echo (text = key, lines = [key]) or from the client's own tables.
#include <QColor>
#include <QImage>
#include <QPointF>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRectF>
#include <expected>
#include <memory>
#include <string>

#include "src/core/ui/app_state.h"
#include "src/core/ui/ui_text.h"
#include "ui/tests/manual_animation_driver.h"

namespace kuvo_ui_bench {

inline constexpr QSize kDesignSize{646, 889};
inline constexpr const char* kGalleryUrl = "qrc:/kuvo_ui_bench/Gallery.qml";

// Fixes the rendering environment (platform, backend, fonts, scale) and makes the
// process's one application object, with the manual animation clock installed. Safe
// to call often; the first call must come before any other Qt object exists.
void start_bench_application();
ManualAnimationDriver& bench_clock();

enum class Texts { KeyEcho, Tables };

class UiHarness {
 public:
  // `qml` is one object declaration (for example `CloseIcon { width: 20 }`) with Kuvo.Ui
  // and QtQuick imported; `host` is the host's size.
  static std::expected<std::unique_ptr<UiHarness>, std::string> component(const QString& qml,
                                                                          QSize host = kDesignSize,
                                                                          Texts texts = Texts::KeyEcho);
  // A component from a QML file among the resources (the gallery, for one).
  static std::expected<std::unique_ptr<UiHarness>, std::string> from_url(const QUrl& url,
                                                                         QSize host = kDesignSize);
  // The main window's root.
  static std::expected<std::unique_ptr<UiHarness>, std::string> main_window();
  ~UiHarness();

  kuvo_client::AppState& app_state() { return *app_state_; }
  kuvo_client::UiText& ui_text() { return *ui_text_; }
  QQuickWindow& window() { return *window_; }
  QQuickItem* root() const { return root_; }
  // The first item under the root (the root included) with this objectName, or null.
  QQuickItem* item(const QString& object_name) const;
  QRectF design_rect(const QQuickItem* item) const;

  // Runs the animation clock for `ms` milliseconds, then lets bindings settle.
  void advance(qint64 ms);
  // Delivers pending events and bindings without moving the clock.
  void settle();
  QImage grab();

  void click(QPointF design_point);
  void press_key(int key, const QString& text = {});

 private:
  UiHarness();
  static std::expected<std::unique_ptr<UiHarness>, std::string> loaded(const QUrl& url,
                                                                       const QByteArray* data, QSize host,
                                                                       Texts texts = Texts::KeyEcho);
  std::expected<void, std::string> load(const QUrl& url, const QByteArray* data);

  std::unique_ptr<kuvo_client::AppState> app_state_;
  std::unique_ptr<kuvo_client::UiText> ui_text_;
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQuickWindow> window_;
  QQuickItem* root_ = nullptr;
};

// The share of pixels of `image` within `rect` (design coordinates) whose colour is
// within `tolerance` on every channel of `colour`; an empty rect gives 0.
double share_of_colour(const QImage& image, QRect rect, QColor colour, int tolerance = 8);

}  // namespace kuvo_ui_bench
