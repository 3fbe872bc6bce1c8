#pragma once
// The QML module's view of the core's objects. AppState and UiText are registered as
// foreign singletons whose `create` hands over the window's own instances, so the type
// tools (qmlcachegen, qmllint) know every member; UiGeometry carries the screens'
// shared arithmetic.
#include <QJSEngine>
#include <QObject>
#include <QQmlEngine>

#include "src/app/ui_geometry.h"
#include "src/app/ui_singletons.h"

namespace kuvo_client {

namespace qml_detail {
template <typename T>
T* hand_over(T* instance) {
  // The window owns the instance; the engine must never delete it.
  if (instance != nullptr) QJSEngine::setObjectOwnership(instance, QJSEngine::CppOwnership);
  return instance;
}
}  // namespace qml_detail

struct AppStateSingleton {
  Q_GADGET
  QML_FOREIGN(kuvo_client::AppState)
  QML_SINGLETON
  QML_NAMED_ELEMENT(AppState)

 public:
  static AppState* create(QQmlEngine*, QJSEngine*) {
    return qml_detail::hand_over(ui_singletons().app_state);
  }
};

struct UiTextSingleton {
  Q_GADGET
  QML_FOREIGN(kuvo_client::UiText)
  QML_SINGLETON
  QML_NAMED_ELEMENT(UiText)

 public:
  static UiText* create(QQmlEngine*, QJSEngine*) { return qml_detail::hand_over(ui_singletons().ui_text); }
};

class UiGeometry : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;

  Q_INVOKABLE double snap_to_pixels(double value, double scale) const {
    return kuvo_client::snap_to_pixels(value, scale);
  }
  Q_INVOKABLE double icon_scale(double width, double height, double viewbox_width,
                                double viewbox_height) const {
    return kuvo_client::icon_scale(width, height, viewbox_width, viewbox_height);
  }
  Q_INVOKABLE double thumb_length(double visible, double content) const {
    return scroll_thumb(visible, content).length;
  }
  Q_INVOKABLE double thumb_position(double visible, double content, double offset) const {
    return kuvo_client::thumb_position(scroll_thumb(visible, content), offset);
  }
  Q_INVOKABLE double dragged_offset(double visible, double content, double offset, double moved) const {
    return kuvo_client::dragged_offset(scroll_thumb(visible, content), offset, moved);
  }
  // The same on a track of the screen's own (`track` long from `start`).
  Q_INVOKABLE double track_thumb_length(double visible, double content, double track) const {
    return scroll_thumb_on_track(visible, content, track, 0).length;
  }
  Q_INVOKABLE double track_thumb_position(double visible, double content, double track, double start,
                                          double offset) const {
    return kuvo_client::thumb_position(scroll_thumb_on_track(visible, content, track, start), offset);
  }
  Q_INVOKABLE double track_dragged_offset(double visible, double content, double track, double offset,
                                          double moved) const {
    return kuvo_client::dragged_offset(scroll_thumb_on_track(visible, content, track, 0), offset, moved);
  }
};

}  // namespace kuvo_client
