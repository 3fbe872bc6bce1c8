// The bench around the main window: it loads from the compiled-in module with the core's
// own objects, follows ui_scale, answers texts by key echo or from the client's tables,
// and records callbacks.
#include <gtest/gtest.h>

#include <QQmlEngine>
#include <QQmlExpression>

#include "src/i18n/languages.h"
#include "src/i18n/lookup.h"
#include "ui/tests/callback_recorder.h"
#include "ui/tests/loaded_component.h"
#include "ui/tests/probe.h"

namespace kuvo_ui_bench {
namespace {

TEST(MainWindow, LoadsWithTheCoreObjectsAndFollowsUiScale) {
  auto harness = UiHarness::main_window();
  ASSERT_TRUE(harness) << harness.error();
  QQuickItem* root = (*harness)->root();
  EXPECT_DOUBLE_EQ(root->width(), 646);
  EXPECT_DOUBLE_EQ(root->height(), 889);
  (*harness)->app_state().write_ui_scale(1.5f);
  (*harness)->settle();
  EXPECT_DOUBLE_EQ(root->width(), 969);
  EXPECT_DOUBLE_EQ(root->height(), 1334);
}

TEST(Bench, TextsEchoTheirKeysAndTheSingletonsAreTheHarnessObjects) {
  auto harness = loaded_component(
      "Item { property string said: UiText.text_for_key(UiText.language, \"connect_button\")\n"
      "       property var lines: UiText.lines_for_key(UiText.language, \"save_number_warning\")\n"
      "       property string screen: AppState.screen }");
  ASSERT_TRUE(harness);
  EXPECT_EQ(harness->root()->property("said").toString(), "connect_button");
  EXPECT_EQ(harness->root()->property("lines").toStringList(), QStringList{"save_number_warning"});
  harness->app_state().write_screen("login");
  harness->settle();
  EXPECT_EQ(harness->root()->property("screen").toString(), "login");
}

TEST(Bench, RecorderNotesEveryCallbackWithItsArgumentsAndTheStateAtTheCall) {
  auto harness = loaded_component(
      "MouseArea { objectName: \"touch\"; width: 100; height: 100; cursorShape: Qt.PointingHandCursor\n"
      "            onClicked: { AppState.navigate_to(\"regions\"); AppState.toggle_connection() } }");
  ASSERT_TRUE(harness);
  CallbackRecorder recorder(harness->app_state(), {"connection_state"});
  EXPECT_EQ(recorder.callback_count(), 40);
  harness->app_state().write_connection_state("connecting");
  harness->click(QPointF(50, 50));
  ASSERT_EQ(recorder.names(), (QStringList{"navigate_to", "toggle_connection"}));
  EXPECT_EQ(recorder.calls()[0].arguments, QVariantList{QString("regions")});
  EXPECT_EQ(recorder.calls()[1].properties.value("connection_state").toString(), "connecting");

  const auto tree = item_tree(*harness->root(), *harness->window().contentItem());
  EXPECT_EQ(tree["objectName"], "touch");
  EXPECT_EQ(tree["cursor"], static_cast<int>(Qt::PointingHandCursor));
  EXPECT_EQ(tree["rect"], nlohmann::ordered_json({0.0, 0.0, 100.0, 100.0}));
}

QStringList rows_of(const std::vector<std::string_view>& lines) {
  QStringList out;
  for (const auto line : lines) out << QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
  return out;
}

// The client's own tables on the bench: a screen reads the translation of the current
// language, and rows where the lines set breaks them; a language change reaches the bindings.
TEST(Bench, TextsFromTheTablesFollowTheLanguage) {
  auto harness = UiHarness::component(
      "Item { property string said: UiText.text_for_key(UiText.language, \"billing_confirm_title\")\n"
      "       property string name: UiText.language_display_name(UiText.language)\n"
      "       TextLines { objectName: \"block\"; width: 300; line_height: 22\n"
      "                   lines: UiText.lines_for_key(UiText.language, \"billing_confirm_title\") } }",
      kDesignSize, Texts::Tables);
  ASSERT_TRUE(harness) << harness.error();
  UiHarness& h = **harness;
  using kuvo::i18n::kEnglish;
  using kuvo::i18n::kRussian;
  for (const auto language : {kRussian, kEnglish}) {
    SCOPED_TRACE(language);
    h.ui_text().write_language(static_cast<int>(language));
    h.settle();
    const QStringList lines = rows_of(kuvo::i18n::lines_for_key(language, "billing_confirm_title"));
    EXPECT_EQ(h.root()->property("said").toString().toStdString(),
              kuvo::i18n::translate(language, "billing_confirm_title"));
    EXPECT_EQ(h.root()->property("name").toString().toStdString(),
              kuvo::i18n::language_display_name(language));
    EXPECT_EQ(h.item("block")->property("lines").toStringList(), lines);
    EXPECT_DOUBLE_EQ(h.item("block")->height(), 22.0 * static_cast<double>(lines.size()));
  }
  // The Russian title is two rows in the lines set.
  EXPECT_EQ(rows_of(kuvo::i18n::lines_for_key(kRussian, "billing_confirm_title")).size(), 2);
}

// Typing into a field: each edit reaches the core with the text as it then stood, and
// the recorder notes the property the core had written back.
TEST(Bench, RecorderFollowsTextInput) {
  auto harness = loaded_component(
      "TextInput { objectName: \"field\"; width: 300; height: 30; focus: true\n"
      "            onTextEdited: AppState.routing_input_changed(text)\n"
      "            onAccepted: AppState.add_routing_entry() }");
  ASSERT_TRUE(harness);
  // Connected after the recorder, as the core's handler is: the recorder sees the state before it.
  CallbackRecorder recorder(harness->app_state(), {"routing_input"});
  QObject::connect(&harness->app_state(), &kuvo_client::AppState::routing_input_changed,
                   &harness->app_state(),
                   [&state = harness->app_state()](const QString& text) { state.write_routing_input(text); });
  harness->root()->forceActiveFocus();
  harness->press_key(Qt::Key_A, "a");
  harness->press_key(Qt::Key_Period, ".");
  harness->press_key(Qt::Key_Backspace);
  harness->press_key(Qt::Key_B, "b");
  harness->press_key(Qt::Key_Return, "\r");
  ASSERT_EQ(recorder.names(),
            (QStringList{"routing_input_changed", "routing_input_changed", "routing_input_changed",
                         "routing_input_changed", "add_routing_entry"}));
  QStringList typed;
  for (std::size_t i = 0; i + 1 < recorder.calls().size(); ++i)
    typed << recorder.calls()[i].arguments.value(0).toString();
  EXPECT_EQ(typed, (QStringList{"a", "a.", "a", "ab"}));
  // Each call saw the state before its own write-back: the text of the edit before.
  EXPECT_EQ(recorder.calls()[1].properties.value("routing_input").toString(), "a");
  EXPECT_EQ(recorder.calls()[4].properties.value("routing_input").toString(), "ab");
}

}  // namespace
}  // namespace kuvo_ui_bench
