// TextLabel and TextLines: plain one-line text, alignment as given or mirrored for
// right-to-left lines, bands of line_height, overflow without wrapping.
#include <gtest/gtest.h>

#include <QQuickItem>

#include "ui/tests/loaded_component.h"

namespace kuvo_ui_bench {
namespace {

// Qt Quick's Text reports here the alignment after mirroring, while horizontalAlignment keeps the
// one that was asked for.
int effective_alignment(const QQuickItem* text) {
  return text->property("effectiveHorizontalAlignment").toInt();
}

// The leftmost and rightmost columns of `rect` holding a dark pixel, or (-1, -1).
std::pair<int, int> ink_columns(const QImage& shot, QRect rect) {
  int first = -1, last = -1;
  for (int x = rect.left(); x <= rect.right(); ++x)
    for (int y = rect.top(); y <= rect.bottom(); ++y)
      if (qGray(shot.pixel(x, y)) < 128) {
        // Columns are visited from left to right, so the first hit is kept and the last one
        // overwritten; one dark pixel settles a column.
        if (first < 0) first = x;
        last = x;
        break;
      }
  return {first, last};
}

TEST(TextLabel, LeftStaysLeftInRightToLeftLanguages) {
  auto harness = loaded_component(
      "Item { TextLabel { x: 100; y: 100; width: 300; color: \"black\"; text: \"مرحبا بالعالم\" } }");
  ASSERT_TRUE(harness);
  harness->ui_text().write_right_to_left(true);
  harness->settle();
  EXPECT_EQ(effective_alignment(harness->item("label_text")), Qt::AlignLeft);
  // The strip begins 10 pixels before the label and ends 10 after it, so ink that spills over
  // either edge is seen.
  const auto [first, last] = ink_columns(harness->grab(), QRect(90, 100, 320, 21));
  // With no ink both columns are -1 and the two upper bounds below would pass.
  ASSERT_GE(first, 0);
  EXPECT_LT(first, 105);
  // The label reaches to x = 400; text moved to its right edge would have ink far beyond 250.
  EXPECT_LT(last, 250);
}

TEST(TextLabel, PlainOneLineTextWithClipOrElide) {
  auto harness = loaded_component(
      "Item {\n"
      "  TextLabel { objectName: \"markup\"; width: 200; text: \"<b>x</b>\" }\n"
      "  TextLabel { objectName: \"x\"; width: 200; text: \"x\" }\n"
      "  TextLabel { objectName: \"feed\"; y: 30; width: 200; text: \"one\\ntwo\" }\n"
      "  TextLabel { objectName: \"clip\"; y: 60; width: 40; text: \"a text far longer than the label\" }\n"
      "  TextLabel { objectName: \"elide\"; y: 90; width: 40; overflow: Text.ElideRight;"
      "              text: \"a text far longer than the label\" }\n"
      "}");
  ASSERT_TRUE(harness);
  // Markup shows as typed: seven characters, far wider than the lone x.
  EXPECT_GT(harness->item("markup")->implicitWidth(), 4 * harness->item("x")->implicitWidth());
  EXPECT_EQ(harness->item("markup")->property("text").toString(), "<b>x</b>");

  // The label's first child is the item that lays out the text, so the line count and the clip
  // flag are read from it.
  QQuickItem* feed = harness->item("feed")->childItems().first();
  EXPECT_EQ(feed->property("lineCount").toInt(), 1);
  EXPECT_DOUBLE_EQ(harness->item("feed")->height(), 21);

  QQuickItem* clip = harness->item("clip");
  QQuickItem* elide = harness->item("elide");
  // Clipping and eliding exclude each other: a clipped text stays complete and is cut off when
  // drawn, so it is not truncated, while an elided one is shortened to fit and needs no clip.
  EXPECT_FALSE(clip->property("truncated").toBool());
  EXPECT_TRUE(clip->childItems().first()->clip());
  EXPECT_TRUE(elide->property("truncated").toBool());
  EXPECT_FALSE(elide->childItems().first()->clip());
}

TEST(TextLabel, FamilyFollowsTheLanguageFontAndSizesAreWholePixels) {
  auto harness = loaded_component("TextLabel { width: 100; font_size: 16.5; text: \"x\" }");
  ASSERT_TRUE(harness);
  QQuickItem* text = harness->item("label_text");
  EXPECT_EQ(text->property("font").value<QFont>().family(), "Inter");
  // The requested 16.5 is rounded up to a whole pixel size.
  EXPECT_EQ(text->property("font").value<QFont>().pixelSize(), 17);
  // The text item was looked up before this change, so the check shows that the existing item
  // follows the new family without being built again.
  harness->ui_text().write_font_family("Noto Sans Arabic");
  harness->settle();
  EXPECT_EQ(text->property("font").value<QFont>().family(), "Noto Sans Arabic");
}

TEST(TextLines, RowsStackInBandsOfLineHeight) {
  auto harness =
      loaded_component("TextLines { width: 200; line_height: 22; lines: [\"one\", \"two\", \"three\"] }");
  ASSERT_TRUE(harness);
  // Three bands of 22 make 66.
  EXPECT_DOUBLE_EQ(harness->root()->height(), 66);
  for (int row = 0; row < 3; ++row) {
    QQuickItem* line = harness->item(QString("line_%1").arg(row));
    ASSERT_NE(line, nullptr) << row;
    // The block is the root at the host's origin, so the rows begin at 0, 22 and 44, each as wide
    // as the block.
    EXPECT_EQ(harness->design_rect(line), QRectF(0, row * 22, 200, 22)) << row;
  }
  // A live block must follow a new list: one line shrinks it to one band, and an empty list to no
  // height at all, not to one blank band.
  harness->root()->setProperty("lines", QStringList{"only"});
  harness->settle();
  EXPECT_DOUBLE_EQ(harness->root()->height(), 22);
  harness->root()->setProperty("lines", QStringList{});
  harness->settle();
  EXPECT_DOUBLE_EQ(harness->root()->height(), 0);
}

TEST(TextLines, RightToLeftTurnsLeftIntoRightAndLeavesCentre) {
  auto harness = loaded_component(
      "Item {\n"
      "  TextLines { objectName: \"left\"; width: 200; lines: [\"a\"] }\n"
      "  TextLines { objectName: \"centre\"; y: 50; width: 200; align: Text.AlignHCenter; lines: [\"a\"] }\n"
      "}");
  ASSERT_TRUE(harness);
  // Row names such as line_0 repeat in both blocks and item() returns only the first match, so
  // this goes down from the named block to the text two levels below.
  const auto row_alignment = [&](const char* block) {
    return effective_alignment(harness->item(block)->childItems().first()->childItems().first());
  };
  // Taken before the switch, this shows that the later AlignRight comes from the direction and not
  // from the block's default.
  EXPECT_EQ(row_alignment("left"), Qt::AlignLeft);
  harness->ui_text().write_right_to_left(true);
  harness->settle();
  EXPECT_EQ(row_alignment("left"), Qt::AlignRight);
  EXPECT_EQ(row_alignment("centre"), Qt::AlignHCenter);
}

TEST(TextLines, AnOverlongLineNeitherWrapsNorGrowsAndCentredOverflowsBothSides) {
  // The block covers x from 250 to 310 in a host 646 wide, which leaves room to see the text run
  // out on both sides.
  auto harness = loaded_component(
      "Item { TextLines { objectName: \"block\"; x: 250; y: 100; width: 60; line_height: 22;"
      "  align: Text.AlignHCenter; color: \"black\"; lines: [\"a line much longer than its block\"] } }");
  ASSERT_TRUE(harness);
  QQuickItem* block = harness->item("block");
  EXPECT_DOUBLE_EQ(block->height(), 22);
  EXPECT_EQ(harness->item("line_0")->property("lineCount").toInt(), 1);
  const auto [first, last] = ink_columns(harness->grab(), QRect(0, 100, 646, 22));
  // An empty strip gives (-1, -1): it would pass this check but fail the next, so the pair also
  // proves that something was drawn.
  EXPECT_LT(first, 250);
  EXPECT_GT(last, 310);
}

}  // namespace
}  // namespace kuvo_ui_bench
