// Spinner: one turn per 720 ms from its creation on the animation clock, the arc fitted
// by "contain" and centred, drawn in its colour only.
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQuickItem>

#include "ui/tests/ui_harness.h"

namespace kuvo_ui_bench {
namespace {

TEST(Spinner, TurnsAQuarterIn180MsAndANewOneStartsAtZero) {
  // The Component only describes a spinner; none exists until create() below, by which time the
  // first has already turned.
  auto harness = UiHarness::component(
      "Item { property Component later: Spinner { width: 32; height: 32 }\n"
      "       Spinner { objectName: \"first\"; width: 32; height: 32 } }");
  ASSERT_TRUE(harness) << harness.error();
  QQuickItem* first = (*harness)->item("first");
  ASSERT_NE(first, nullptr);
  EXPECT_DOUBLE_EQ(first->property("angle").toDouble(), 0);
  (*harness)->advance(180);
  // A turn of 360 degrees in 720 ms is half a degree per millisecond, so 180 ms gives 90.
  EXPECT_NEAR(first->property("angle").toDouble(), 90, 1);

  auto* later = qvariant_cast<QQmlComponent*>((*harness)->root()->property("later"));
  ASSERT_NE(later, nullptr);
  // setParentItem sets only the visual parent, so this pointer stays the owner. Declared after the
  // harness, it is destroyed before the engine.
  std::unique_ptr<QObject> second(later->create());
  ASSERT_NE(second, nullptr);
  qobject_cast<QQuickItem*>(second.get())->setParentItem((*harness)->root());
  EXPECT_DOUBLE_EQ(second->property("angle").toDouble(), 0);
  (*harness)->advance(360);
  EXPECT_NEAR(second->property("angle").toDouble(), 180, 1);
  // The first has run 180 + 360 = 540 ms, the second only 360.
  EXPECT_NEAR(first->property("angle").toDouble(), 270, 1);
  (*harness)->advance(360);  // the turn runs again from 0
  // 900 ms in total is one turn of 720 and 180 more.
  EXPECT_NEAR(first->property("angle").toDouble(), 90, 1);
}

TEST(Spinner, ArcFitsInsideANonSquareBoxCentredAndTakesItsColour) {
  auto harness = UiHarness::component(
      "Item { Spinner { objectName: \"spinner\"; x: 100; y: 100; width: 18; height: 30; color: \"#e01020\" } "
      "}");
  ASSERT_TRUE(harness) << harness.error();
  QQuickItem* arc = (*harness)->item("spinner_arc");
  ASSERT_NE(arc, nullptr);
  // The smaller side, 18, sets the arc's size; the 12 left over in height splits into 6 above and
  // 6 below, hence y = 106.
  EXPECT_EQ((*harness)->design_rect(arc), QRectF(100, 106, 18, 18));
  QQuickItem* turning = (*harness)->item("spinner_rotation");
  ASSERT_NE(turning, nullptr);
  // The centre of the whole 18 by 30 box, which is also the arc's centre: 100 + 15 = 106 + 9.
  EXPECT_EQ(turning->transformOriginPoint(), QPointF(9, 15));

  // Every drawn pixel is the tint over white: red full, green and blue equal.
  const QImage shot = (*harness)->grab();
  // The scan reaches at least 5 pixels beyond the spinner's box on each side, so stray drawing
  // outside it is checked too.
  int inked = 0;
  for (int y = 95; y < 140; ++y) {
    for (int x = 95; x < 125; ++x) {
      const QColor pixel = shot.pixelColor(x, y);
      if (pixel == Qt::white) continue;
      ++inked;
      EXPECT_GE(pixel.red(), 0xe0 - 8) << x << "," << y;
      // Edge pixels are partly covered. Dividing each channel's drop from white by its full drop
      // gives the coverage, and both channels must agree: at half coverage green falls by about
      // 120 of 239 and blue by about 112 of 223.
      EXPECT_NEAR((255 - pixel.green()) / double(255 - 0x10), (255 - pixel.blue()) / double(255 - 0x20), 0.05)
          << x << "," << y;
    }
  }
  // Without this an empty picture would pass, since the loop skips white pixels.
  EXPECT_GT(inked, 40);
  EXPECT_GT(share_of_colour(shot, QRect(100, 106, 18, 18), QColor(0xe0, 0x10, 0x20)), 0.05);
}

}  // namespace
}  // namespace kuvo_ui_bench
