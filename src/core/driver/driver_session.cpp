/*
 * Lets a program drive the headless window with JSON requests and see its state change.
 * handle_line picks a handler by the request's key, and the handlers reach properties and
 * callbacks by name through Qt's meta-object data, so new members need no code here. Changes
 * travel the other way: the constructor connects notify signals and row models to handlers that
 * send a line for each change. Replies, changes and errors all leave through send, in the order
 * they happen.
 */
#include "src/core/driver/driver_session.h"

#include <fmt/format.h>
#include <QMetaMethod>
#include <QMetaProperty>

#include "src/core/driver/variant_json.h"

namespace kuvo_client {

namespace {

using json = nlohmann::json;

constexpr std::string_view kLoginInput = "login_number_input";
constexpr std::string_view kInviteInput = "invite_code_input";
// QMetaMethod::invoke takes at most this many arguments here; no callback has more.
constexpr int kMaxArguments = 4;

}  // namespace

// The window is kept by reference and must outlive the session. Watching begins here, so changes
// made earlier are not sent.
DriverSession::DriverSession(HeadlessMainWindow& window, Output output, std::function<void()> quit)
    : window_(window), output_(std::move(output)), quit_(std::move(quit)) {
  watch(window_.app_state());
  watch(window_.ui_text());
}

void DriverSession::watch(QObject& object) {
  const QMetaObject* meta = object.metaObject();
  // The notify signals are known only at run time, so the slot is looked up by its signature;
  // renaming property_changed without changing this text would break the connection.
  const QMetaMethod slot = metaObject()->method(metaObject()->indexOfSlot("property_changed()"));
  // Starting at the offset leaves out inherited properties such as objectName.
  for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
    const QMetaProperty property = meta->property(i);
    // A property with a notify signal reports its whole value. A row model without one is watched
    // through its own signals, so that a changed row can be sent alone.
    if (property.hasNotifySignal()) {
      QObject::connect(&object, property.notifySignal(), this, slot);
    } else if (auto* model = property.read(&object).value<RowListModel*>()) {
      watch_model(property.name(), *model);
    }
  }
}

void DriverSession::watch_model(const QString& name, RowListModel& model) {
  const std::string key = name.toStdString();
  QObject::connect(&model, &QAbstractItemModel::modelReset, this, [this, key, &model] {
    send({{"reset", key}, {"rows", variant_to_json(QVariant::fromValue(&model))}});
  });
  QObject::connect(&model, &QAbstractItemModel::dataChanged, this,
                   [this, key, &model](const QModelIndex& first, const QModelIndex& last) {
                     // The model is converted once for the whole range: a change of rows 2 to 4
                     // sends three lines from the same snapshot.
                     const json rows = variant_to_json(QVariant::fromValue(&model));
                     for (int row = first.row(); row <= last.row(); ++row)
                       send({{"row", key}, {"index", row}, {"value", rows.at(row)}});
                   });
}

// The sender's notify signal names the property.
void DriverSession::property_changed() {
  // sender() and senderSignalIndex() mean something only while a signal is calling this slot, so
  // this must not be called directly.
  QObject* object = sender();
  const QMetaMethod signal = object->metaObject()->method(senderSignalIndex());
  const QMetaObject* meta = object->metaObject();
  // The loop does not stop at the first match, because properties may share a notify signal and
  // each of them needs its line.
  for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
    const QMetaProperty property = meta->property(i);
    if (property.hasNotifySignal() && property.notifySignalIndex() == signal.methodIndex())
      send({{"changed", property.name()}, {"value", variant_to_json(property.read(object))}});
  }
}

void DriverSession::send(const json& value) {
  // Indent -1 keeps the value on one line, as the line protocol needs. Invalid UTF-8 is replaced,
  // since the default handling would throw.
  output_(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

void DriverSession::fail(std::string text) { send({{"error", std::move(text)}}); }

void DriverSession::handle_line(std::string_view line) {
  // Parsing without exceptions turns bad text into a discarded value, which is not an object and
  // so gets the same error as a number or an array.
  const json request = json::parse(line, nullptr, false);
  if (!request.is_object()) return fail("expected one JSON object");
  // The first key found wins: a request with both "quit" and "call" only quits.
  if (request.contains("quit")) return quit_();
  if (request.contains("call")) return call(request);
  if (request.contains("set")) return set(request);
  if (request.contains("get")) return get(request);
  if (request.contains("advance")) return advance(request);
  fail("expected call, set, get, advance or quit");
}

void DriverSession::call(const json& request) {
  // Indexing a const object needs the key to be present; handle_line has checked that before
  // calling.
  if (!request["call"].is_string()) return fail("call: expected a name");
  const std::string name = request["call"].get<std::string>();
  // Missing args count as an empty list, so a callback without parameters can be called by name
  // alone.
  const json args = request.value("args", json::array());
  if (!args.is_array()) return fail("call: args must be an array");
  AppState& state = window_.app_state();
  const QMetaObject* meta = state.metaObject();
  for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
    const QMetaMethod method = meta->method(i);
    // Callbacks are the signals of the state object. Names ending in "Changed" are left out, so a
    // request cannot fake a property notification.
    if (method.methodType() != QMetaMethod::Signal || method.name().toStdString() != name ||
        method.name().endsWith("Changed"))
      continue;
    // Checked before the conversion, so that args[p] stays in range and the arguments fit the
    // fixed array.
    if (static_cast<int>(args.size()) != method.parameterCount() || method.parameterCount() > kMaxArguments)
      return fail(fmt::format("call {}: expected {} arguments", name, method.parameterCount()));
    QVariantList values;
    for (int p = 0; p < method.parameterCount(); ++p) {
      // Each argument is converted to the type its parameter declares; one failure ends the
      // request before anything is invoked. Positions in the error count from 1.
      auto value = json_to_variant(args[p], method.parameterMetaType(p));
      if (!value) return fail(fmt::format("call {}: argument {}: {}", name, p + 1, value.error()));
      values << *value;
    }
    // These only point into values, which must stay unchanged until the invoke is over. Entries
    // left empty are taken as absent arguments.
    QGenericArgument generic[kMaxArguments];
    for (int p = 0; p < values.size(); ++p)
      generic[p] = QGenericArgument(values[p].typeName(), values[p].constData());
    // The direct call emits the signal before the reply is sent, so changes its handlers make at
    // once are written ahead of "called".
    method.invoke(&state, Qt::DirectConnection, generic[0], generic[1], generic[2], generic[3]);
    return send({{"called", name}});
  }
  fail("call: no callback " + name);
}

void DriverSession::set(const json& request) {
  if (!request["set"].is_string()) return fail("set: expected a name");
  const std::string name = request["set"].get<std::string>();
  const json value = request.value("value", json());
  // The two input texts are reached through the window's own functions, not as properties, so they
  // are handled before the lookup.
  if (name == kLoginInput || name == kInviteInput) {
    if (!value.is_string()) return fail("set " + name + ": expected a text");
    const QString text = QString::fromStdString(value.get<std::string>());
    name == kLoginInput ? window_.set_login_number_input(text) : window_.set_invite_code_input(text);
    return send({{"set", name}});
  }
  QObject* object = owner_of(name);
  if (!object) return fail("set: no member " + name);
  const QMetaProperty property =
      object->metaObject()->property(object->metaObject()->indexOfProperty(name.c_str()));
  if (!property.isWritable()) return fail("set: the UI does not write " + name);
  auto converted = json_to_variant(value, property.metaType());
  if (!converted) return fail("set " + name + ": " + converted.error());
  // If the property notifies about the write, its "changed" line comes before the "set" reply.
  property.write(object, *converted);
  send({{"set", name}});
}

void DriverSession::get(const json& request) {
  if (!request["get"].is_string()) return fail("get: expected a name");
  const std::string name = request["get"].get<std::string>();
  if (name == kLoginInput)
    return send({{"get", name}, {"value", window_.login_number_input().toStdString()}});
  if (name == kInviteInput)
    return send({{"get", name}, {"value", window_.invite_code_input().toStdString()}});
  QObject* object = owner_of(name);
  if (!object) return fail("get: no member " + name);
  send({{"get", name}, {"value", variant_to_json(object->property(name.c_str()))}});
}

void DriverSession::advance(const json& request) {
  // The function is set only when the timers are driven by hand; without it time cannot be moved.
  if (!advance_) return fail("advance: the timers run on real time");
  const json& step = request["advance"];
  // 500 is accepted; -5, 1.5 and "500" are refused, so time never moves backwards.
  if (!step.is_number_unsigned()) return fail("advance: expected milliseconds");
  // Runs before the reply, so lines sent by timers that fire during the step come ahead of
  // "advanced".
  advance_(std::chrono::milliseconds(step.get<std::uint64_t>()));
  send({{"advanced", step}});
}

QObject* DriverSession::owner_of(const std::string& name) const {
  for (QObject* object :
       {static_cast<QObject*>(&window_.app_state()), static_cast<QObject*>(&window_.ui_text())}) {
    const QMetaObject* meta = object->metaObject();
    const int index = meta->indexOfProperty(name.c_str());
    // indexOfProperty gives -1 for an unknown name and an index below the offset for an inherited
    // one, so this one comparison rejects both. The state object is asked first and wins if both
    // have the name.
    if (index >= meta->propertyOffset()) return object;
  }
  return nullptr;
}

}  // namespace kuvo_client
