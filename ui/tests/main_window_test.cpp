// The bench around the main window: it loads from the compiled-in module with the core's
// own objects, follows ui_scale, answers texts by key echo, and records callbacks.
#include <gtest/gtest.h>

#include <QQmlEngine>
#include <QQmlExpression>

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

}  // namespace
}  // namespace kuvo_ui_bench
