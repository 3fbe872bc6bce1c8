/*
 * Connects to AppState's signals by index at run time and logs each emission. The constructor
 * stores the chosen signals in callbacks_, and qt_metacall() uses the position there to recover
 * the signal behind a call.
 */
#include "ui/tests/callback_recorder.h"

#include <QMetaMethod>

namespace kuvo_ui_bench {

CallbackRecorder::CallbackRecorder(kuvo_client::AppState& state, QStringList watched)
    : state_(state), watched_(std::move(watched)) {
  const QMetaObject* meta = state.metaObject();
  for (int index = QObject::staticMetaObject.methodCount(); index < meta->methodCount(); ++index) {
    const QMetaMethod method = meta->method(index);
    if (method.methodType() != QMetaMethod::Signal || method.name().endsWith("Changed")) continue;
    // With N methods in QObject, the third callback gets slot N + 2; QObject::qt_metacall() takes
    // N off again, leaving index 2 into callbacks_.
    const int slot = QObject::staticMetaObject.methodCount() + static_cast<int>(callbacks_.size());
    // A direct connection runs the recorder inside the emit, before later code can change the
    // watched properties.
    QMetaObject::connect(&state, index, this, slot, Qt::DirectConnection);
    callbacks_.push_back(method);
  }
}

QStringList CallbackRecorder::names() const {
  QStringList names;
  for (const RecordedCall& call : calls_) names.append(call.name);
  return names;
}

int CallbackRecorder::qt_metacall(QMetaObject::Call call, int id, void** arguments) {
  id = QObject::qt_metacall(call, id, arguments);
  if (id < 0 || call != QMetaObject::InvokeMetaMethod) return id;
  if (id >= static_cast<int>(callbacks_.size())) return id - static_cast<int>(callbacks_.size());
  const QMetaMethod& method = callbacks_[static_cast<size_t>(id)];
  RecordedCall recorded{.name = QString::fromLatin1(method.name()), .arguments = {}, .properties = {}};
  // arguments[0] is the slot for a return value, so parameter k sits at k + 1.
  for (int k = 0; k < method.parameterCount(); ++k)
    recorded.arguments.append(QVariant(method.parameterMetaType(k), arguments[k + 1]));
  for (const QString& property : watched_)
    recorded.properties.insert(property, state_.property(property.toUtf8()));
  calls_.push_back(std::move(recorded));
  return -1;
}

}  // namespace kuvo_ui_bench
