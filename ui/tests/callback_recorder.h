#pragma once
// Records every AppState callback the UI invokes (the signals that are not change
// notifications): its name, its arguments and chosen AppState properties as they stood
// at the moment of the call.
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <vector>

#include "src/core/ui/app_state.h"

namespace kuvo_ui_bench {

struct RecordedCall {
  QString name;
  QVariantList arguments;
  QVariantMap properties;
};

class CallbackRecorder final : public QObject {
 public:
  // `watched` names the AppState properties to note with each call.
  explicit CallbackRecorder(kuvo_client::AppState& state, QStringList watched = {});

  const std::vector<RecordedCall>& calls() const { return calls_; }
  QStringList names() const;
  int callback_count() const { return static_cast<int>(callbacks_.size()); }
  void clear() { calls_.clear(); }

  // Each callback is connected to a slot index of its own past QObject's methods.
  int qt_metacall(QMetaObject::Call call, int id, void** arguments) override;

 private:
  kuvo_client::AppState& state_;
  QStringList watched_;
  std::vector<QMetaMethod> callbacks_;
  std::vector<RecordedCall> calls_;
};

}  // namespace kuvo_ui_bench
