/*
 * Holds the objects offered to the UI to a committed table of names, types and defaults, using
 * Qt's meta-object data instead of naming each member in code. The table is read into Member rows
 * and compared in both directions, so a member missing on either side fails. The other tests cover
 * behaviour the table cannot express: derived properties and their change signals, callbacks
 * nobody handles, translations before and after handlers are installed, and the row models.
 */
#include <gtest/gtest.h>

#include <QMetaMethod>
#include <QMetaProperty>
#include <QSignalSpy>
#include <fstream>
#include <map>
#include <sstream>

#include "src/core/ui/app_state.h"
#include "src/core/ui/ui_text.h"

namespace kuvo_client {
namespace {

// One line of the committed name table.
struct Member {
  std::string object;
  std::string kind;  // property, invokable or callback
  std::string name;
  std::string type;  // the property's type, or the argument types joined by ","
  std::string rest;  // the default and read/write, or an invokable's result type
};

// Four fields split at blanks, then the remainder of the line as rest, so a type must not contain
// a blank. A callback's line may end after its types, which leaves rest empty. If the file cannot
// be opened the list is empty, and the later count of 40 callbacks fails.
std::vector<Member> contract_table() {
  std::ifstream in(KUVO_CLIENT_CONTRACT_TABLE);
  std::vector<Member> members;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.front() == '#') continue;
    std::istringstream fields(line);
    Member member;
    fields >> member.object >> member.kind >> member.name >> member.type;
    std::getline(fields >> std::ws, member.rest);
    members.push_back(member);
  }
  return members;
}

// A value as the table writes it.
std::string value_text(const QVariant& value) {
  // The exact type is compared because QVariant converts freely: an int would also answer
  // toString, and a property whose type had changed could go unnoticed.
  if (value.metaType() == QMetaType::fromType<QString>()) return "\"" + value.toString().toStdString() + "\"";
  if (value.metaType() == QMetaType::fromType<bool>()) return value.toBool() ? "true" : "false";
  if (value.metaType() == QMetaType::fromType<int>()) return std::to_string(value.toInt());
  // One fixed decimal, so 1 is written as 1.0 and stays distinct from an int.
  if (value.metaType() == QMetaType::fromType<float>())
    return QString::number(value.toFloat(), 'f', 1).toStdString();
  if (value.metaType() == QMetaType::fromType<QStringList>()) {
    std::string out = "[";
    // A size above 1 means an item already follows the bracket and a comma is due, giving
    // ["a","b"].
    for (const QString& item : value.toStringList())
      out += (out.size() > 1 ? ",\"" : "\"") + item.toStdString() + "\"";
    return out + "]";
  }
  if (value.metaType() == QMetaType::fromType<QList<int>>()) {
    std::string out = "[";
    for (int item : value.value<QList<int>>()) out += (out.size() > 1 ? "," : "") + std::to_string(item);
    return out + "]";
  }
  // Models and server items are reduced to a word, as the table records only whether they are
  // present or still at their default.
  if (value.metaType() == QMetaType::fromType<RowListModel*>())
    return value.value<RowListModel*>() ? "model" : "null";
  if (value.metaType() == QMetaType::fromType<ServerItem>())
    return value.value<ServerItem>() == ServerItem{} ? "empty" : "filled";
  // A type without a rule here shows up by name in the failed comparison.
  return std::string("?") + value.typeName();
}

std::string parameter_types(const QMetaMethod& method) {
  std::string out;
  for (const QByteArray& type : method.parameterTypes()) out += (out.empty() ? "" : ",") + type.toStdString();
  // The dash keeps the table's type column filled, without which reading by blanks would take the
  // next field for it.
  return out.empty() ? "-" : out;
}

// Every member with its type and default, exactly the table's members and no others.
TEST(UiContract, MembersMatchTheNameTable) {
  AppState app_state;
  UiText ui_text;
  const std::map<std::string, const QObject*> objects = {{"AppState", &app_state}, {"UiText", &ui_text}};
  std::map<std::string, int> properties, invokables, callbacks;
  for (const Member& m : contract_table()) {
    SCOPED_TRACE(m.object + "." + m.name);
    const QObject* object = objects.at(m.object);
    const QMetaObject* meta = object->metaObject();
    if (m.kind == "property") {
      ++properties[m.object];
      // An unknown name gives index -1 and an invalid property, so the assertion stops before
      // anything is read from it.
      const QMetaProperty property = meta->property(meta->indexOfProperty(m.name.c_str()));
      ASSERT_TRUE(property.isValid());
      EXPECT_EQ(property.typeName(), m.type);
      EXPECT_EQ(value_text(property.read(object)) + (property.isWritable() ? " write" : " read"), m.rest);
      // A constant property has no change signal to check, and only the read-only models may be
      // one. The others must announce changes through a signal named after the property, which UI
      // bindings rely on.
      if (property.isConstant()) {
        EXPECT_EQ(m.rest, "model read");
      } else {
        ASSERT_TRUE(property.hasNotifySignal());
        EXPECT_EQ(property.notifySignal().name().toStdString(), m.name + "Changed");
      }
      continue;
    }
    const bool callback = m.kind == "callback";
    ++(callback ? callbacks : invokables)[m.object];
    int found = 0;
    // Starting at methodOffset leaves out the methods inherited from QObject.
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
      const QMetaMethod method = meta->method(i);
      if (method.name().toStdString() != m.name) continue;
      ++found;
      EXPECT_EQ(method.methodType(), callback ? QMetaMethod::Signal : QMetaMethod::Method);
      EXPECT_EQ(parameter_types(method), m.type);
      if (!callback) {
        EXPECT_EQ(method.typeName(), m.rest);
      }
    }
    // An overload, or a default argument, for which Qt registers an additional shorter method,
    // would be found more than once and fail here.
    EXPECT_EQ(found, 1);
  }
  EXPECT_EQ(callbacks["AppState"], 40);
  // The reverse direction: the loop above proves that each row has its member, and equal counts
  // prove that no member lacks a row.
  for (const auto& [name, object] : objects) {
    const QMetaObject* meta = object->metaObject();
    EXPECT_EQ(meta->propertyCount() - meta->propertyOffset(), properties[name]) << name;
    int methods = 0;
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
      // Change signals are recognised by their suffix and not counted, so a callback or invokable
      // must not have a name ending in "Changed".
      if (!meta->method(i).name().endsWith("Changed")) ++methods;
    }
    EXPECT_EQ(methods, callbacks[name] + invokables[name]) << name;
  }
}

// The derived properties follow connection_state and days_left, and announce changes.
TEST(UiContract, DerivedPropertiesFollowTheirInputs) {
  // The tunnel is active when connected, disconnecting or switching. Expired means exactly 0 days,
  // not -1, and the buy offer needs both 0 days and "disconnected".
  const struct {
    const char* connection_state;
    int days_left;
    bool tunnel_active;
    bool show_buy_subscription;
    bool subscription_expired;
  } cases[] = {
      {"disconnected", -1, false, false, false}, {"disconnected", 0, false, true, true},
      {"disconnected", 1, false, false, false},  {"connecting", 0, false, false, true},
      {"connected", 0, true, false, true},       {"disconnecting", 1, true, false, false},
      {"switching", -1, true, false, false},     {"other", 0, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.connection_state) + " " + std::to_string(c.days_left));
    AppState state;
    QSignalSpy tunnel(&state, &AppState::tunnel_activeChanged);
    QSignalSpy buy(&state, &AppState::show_buy_subscriptionChanged);
    QSignalSpy expired(&state, &AppState::subscription_expiredChanged);
    // With the connection state written first, the days are judged against the row's own state. In
    // the other order "connected" with 0 days could pass through "disconnected" with 0 days and
    // emit a needless change of the buy offer.
    state.write_connection_state(c.connection_state);
    state.write_days_left(c.days_left);
    EXPECT_EQ(state.property("tunnel_active").toBool(), c.tunnel_active);
    EXPECT_EQ(state.property("show_buy_subscription").toBool(), c.show_buy_subscription);
    EXPECT_EQ(state.property("subscription_expired").toBool(), c.subscription_expired);
    // A new object starts with these flags false, so one signal is expected where the row ends
    // true and none where it stays false.
    EXPECT_EQ(tunnel.count(), c.tunnel_active ? 1 : 0);
    EXPECT_EQ(buy.count(), c.show_buy_subscription ? 1 : 0);
    EXPECT_EQ(expired.count(), c.subscription_expired ? 1 : 0);
  }
}

TEST(UiContract, ModalOpenIsAnyOverlayFlag) {
  AppState state;
  QSignalSpy modal(&state, &AppState::modal_openChanged);
  ASSERT_TRUE(state.setProperty("support_open", true));
  ASSERT_TRUE(state.setProperty("update_dialog_open", true));
  EXPECT_TRUE(state.modal_open());
  state.write_support_open(false);
  EXPECT_TRUE(state.modal_open());
  state.write_update_dialog_open(false);
  EXPECT_FALSE(state.modal_open());
  // One signal for the first overlay opening and one for the last closing; the steps between leave
  // the value true and stay silent.
  EXPECT_EQ(modal.count(), 2);
  EXPECT_FALSE(state.setProperty("modal_open", true));  // derived: the UI cannot break it
  EXPECT_FALSE(state.setProperty("screen", "login"));   // the core's to write
}

// Every callback emitted with nobody connected does nothing: no property moves.
TEST(UiContract, CallbackWithoutHandlerDoesNothing) {
  AppState state;
  const QMetaObject* meta = state.metaObject();
  // All own properties as one string, so any that moves changes the comparison, though a model
  // shows only as present or null.
  const auto snapshot = [&] {
    std::string all;
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i)
      all += value_text(meta->property(i).read(&state)) + ";";
    return all;
  };
  const std::string before = snapshot();
  int emitted = 0;
  for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
    const QMetaMethod method = meta->method(i);
    if (method.methodType() != QMetaMethod::Signal || method.name().endsWith("Changed")) continue;
    QVariantList args;
    // Each argument is a default-constructed value of the parameter's type. They stay in args
    // during the call because QGenericArgument keeps only a pointer to its data.
    for (int p = 0; p < method.parameterCount(); ++p) args << QVariant(method.parameterMetaType(p));
    // Sized for callbacks of up to four parameters; unused entries stay empty and are ignored by
    // invoke. A callback with more needs a larger array and a longer call.
    QGenericArgument generic[4];
    for (int p = 0; p < args.size(); ++p)
      generic[p] = QGenericArgument(args[p].typeName(), args[p].constData());
    EXPECT_TRUE(method.invoke(&state, Qt::DirectConnection, generic[0], generic[1], generic[2], generic[3]))
        << method.name().toStdString();
    ++emitted;
  }
  // The same 40 as in the table test, so adding a callback means changing both numbers.
  EXPECT_EQ(emitted, 40);
  EXPECT_EQ(snapshot(), before);
}

TEST(UiContract, TranslationCallsWithoutHandlersAnswerEmpty) {
  UiText text;
  EXPECT_EQ(text.text_for_key(0, "x"), "");
  EXPECT_TRUE(text.lines_for_key(0, "x").isEmpty());
  QSignalSpy language(&text, &UiText::languageChanged);
  UiText::Handlers handlers;
  // Only this handler is set, so support_hours_text below still answers empty after the install.
  handlers.text_for_key = [](int lang, const QString& key) { return QString("%1:%2").arg(lang).arg(key); };
  text.install_handlers(std::move(handlers));
  EXPECT_EQ(language.count(), 1);  // texts bound earlier translate anew
  EXPECT_EQ(text.text_for_key(3, "k"), "3:k");
  EXPECT_EQ(text.support_hours_text(0, true), "");
}

// Role names are the field names; a rebuild resets, a rewritten row announces only itself.
TEST(UiContract, RowModels) {
  AppState state;
  // These role numbers are fixed here, so a change in a row type's roles has to be matched in this
  // test.
  EXPECT_EQ(state.server_rows()->roleNames().value(Qt::UserRole + 7), "id");
  EXPECT_EQ(state.app_suggestions()->roleNames().size(), 6);
  RowListModel* model = state.app_suggestions();
  QSignalSpy reset(model, &QAbstractItemModel::modelReset);
  QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
  const auto suggestion = [](QString name, bool selected) {
    AppSuggestionItem item;
    item.name = name;
    item.exe_path = "/" + name;
    item.selected = selected;
    return item;
  };
  model->reset_items(QList<AppSuggestionItem>{suggestion("a", false), suggestion("b", false)});
  EXPECT_EQ(reset.count(), 1);
  const AppSuggestionItem picked = suggestion("b", true);
  ASSERT_TRUE(model->update_row(1, picked.values()));
  ASSERT_EQ(changed.count(), 1);
  // The signal's first two arguments are the first and last changed index; both being row 1 shows
  // that row 0 was not announced.
  EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), 1);
  EXPECT_EQ(changed[0][1].value<QModelIndex>().row(), 1);
  EXPECT_EQ(reset.count(), 1);
  const int selected_role = Qt::UserRole + 5;
  EXPECT_TRUE(model->data(model->index(1), selected_role).toBool());
  EXPECT_FALSE(model->data(model->index(0), selected_role).toBool());
  // Row 2 lies past the two rows, so the update is refused with false.
  EXPECT_FALSE(model->update_row(2, picked.values()));
}

}  // namespace
}  // namespace kuvo_client
