// Vector icons: the uniform view-box mapping, the stroke and its placement, caps and
// joins, even-odd holes, and nothing drawn without a colour or a size.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <optional>

#include "ui/tests/loaded_component.h"

namespace kuvo_ui_bench {
namespace {

bool is_ink(QColor pixel, QColor ink) {
  return std::abs(pixel.red() - ink.red()) <= 8 && std::abs(pixel.green() - ink.green()) <= 8 &&
         std::abs(pixel.blue() - ink.blue()) <= 8;
}
bool is_paper(QColor pixel) { return pixel.red() >= 247 && pixel.green() >= 247 && pixel.blue() >= 247; }

// An icon drawn with its box at (`at`, `at`) and `per_unit` pixels per view-box unit.
struct DrawnIcon {
  QImage shot;
  QPointF viewbox_origin;
  double per_unit = 1;
  int at = 0;

  QColor pixel_at(QPointF unit) const {
    return shot.pixelColor(at + static_cast<int>((unit.x() - viewbox_origin.x()) * per_unit),
                           at + static_cast<int>((unit.y() - viewbox_origin.y()) * per_unit));
  }
};

std::optional<DrawnIcon> draw_icon(const char* icon, QRectF viewbox, double per_unit, int at, QColor ink) {
  auto harness =
      loaded_component(QString("Item { %1 { x: %2; y: %2; width: %3; height: %4; color: \"%5\" } }")
                           .arg(icon)
                           .arg(at)
                           .arg(viewbox.width() * per_unit)
                           .arg(viewbox.height() * per_unit)
                           .arg(ink.name()));
  if (!harness) return std::nullopt;
  return DrawnIcon{harness->grab(), viewbox.topLeft(), per_unit, at};
}

TEST(VectorIcon, CloseIconScalesUniformlyAndGrowsItsPathBoxByTheStroke) {
  auto harness = loaded_component("CloseIcon { width: 20; height: 20; color: \"black\" }");
  ASSERT_TRUE(harness);
  EXPECT_DOUBLE_EQ(harness->root()->property("icon_scale").toDouble(), 2);
  EXPECT_DOUBLE_EQ(harness->root()->property("stroke_pixels").toDouble(), 4);
  QQuickItem* path = harness->item("icon_path");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(QRectF(path->x(), path->y(), path->width(), path->height()), QRectF(-2, -2, 24, 24));
}

TEST(VectorIcon, ScaleTakesTheSmallerRatioAndLeavesOutNaN) {
  struct Case {
    const char* qml;
    double scale, stroke;
  };
  const Case cases[] = {
      {"MinimiseIcon { width: 16; height: 2; color: \"black\" }", 16 / 24.04, 2 * 16 / 24.04},
      {"VectorIcon { width: 0; height: 30; viewbox_width: 0; viewbox_height: 15; stroke_width: 1 }", 2, 2},
      {"CopyIcon { width: 24; height: 28 }", 2, 0},
      {"GlobeIcon { width: 39; height: 19.5 }", 1, 0},
      {"CloseIcon { width: 0; height: 0; color: \"black\" }", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.qml);
    auto harness = loaded_component(c.qml);
    ASSERT_TRUE(harness);
    EXPECT_NEAR(harness->root()->property("icon_scale").toDouble(), c.scale, 1e-9);
    EXPECT_NEAR(harness->root()->property("stroke_pixels").toDouble(), c.stroke, 1e-9);
  }
  EXPECT_NEAR(16 / 24.04, 0.6656, 1e-4);
}

TEST(VectorIcon, DrawsNothingWithoutAColourOrASize) {
  for (const char* qml : {"Item { CloseIcon { x: 50; y: 50; width: 100; height: 100 } }",
                          "Item { CopyIcon { x: 50; y: 50; width: 0; height: 0; color: \"black\" } }"}) {
    SCOPED_TRACE(qml);
    auto harness = loaded_component(qml);
    ASSERT_TRUE(harness);
    EXPECT_DOUBLE_EQ(share_of_colour(harness->grab(), QRect(0, 0, 200, 200), Qt::white, 0), 1.0);
  }
}

// Ink and hole probes in view-box units: each icon is drawn at 10 pixels per unit from
// (40, 40), so a probe lands well inside its region.
TEST(VectorIcon, InkAndHolesLandWhereTheViewBoxSays) {
  struct Probe {
    const char* icon;
    double viewbox_x, viewbox_y, viewbox_width, viewbox_height;
    double x, y;
    bool ink;
  };
  const Probe probes[] = {
      {"InfoIcon", 2, 2, 20, 20, 12, 3, true},
      {"InfoIcon", 2, 2, 20, 20, 12, 5, false},
      {"InfoIcon", 2, 2, 20, 20, 12, 8, true},
      {"CopyIcon", 0, 0, 12, 14, 7.5, 8.5, false},
      {"CopyIcon", 0, 0, 12, 14, 3.75, 8.5, true},
      {"BeetleIcon", 0, 0, 24, 24, 8.6, 12, false},
      {"BeetleIcon", 0, 0, 24, 24, 6, 14.4, true},
      {"ModeIcon", 0, 0, 28, 28, 13.6, 8, false},
      {"ModeIcon", 0, 0, 28, 28, 21.2, 21.39, true},
      {"GlobeOutlineIcon", 0, 0, 19.5, 19.5, 9.75, 6, false},
      {"GlobeOutlineIcon", 0, 0, 19.5, 19.5, 0.75, 9.75, true},
      {"KeyIcon", 2, 1.52, 11.23, 12.98, 11, 6.52, false},     // inside the ring
      {"KeyIcon", 2, 1.52, 11.23, 12.98, 5.25, 11.02, false},  // inside the shank
      {"KeyIcon", 2, 1.52, 11.23, 12.98, 9.625, 4.82, true},   // the bit in the ring
      {"StarIcon", 1.6, 2.6, 20.8, 20, 12, 12, true},
      {"StarIcon", 1.6, 2.6, 20.8, 20, 4, 4, false},
  };
  const QColor ink(0xd0, 0x20, 0x30);
  for (const Probe& p : probes) {
    SCOPED_TRACE(testing::Message() << p.icon << " at (" << p.x << ", " << p.y << ")");
    const auto drawn =
        draw_icon(p.icon, QRectF(p.viewbox_x, p.viewbox_y, p.viewbox_width, p.viewbox_height), 10, 40, ink);
    ASSERT_TRUE(drawn);
    const QColor pixel = drawn->pixel_at(QPointF(p.x, p.y));
    if (p.ink)
      EXPECT_TRUE(is_ink(pixel, ink)) << pixel.name().toStdString();
    else
      EXPECT_TRUE(is_paper(pixel)) << pixel.name().toStdString();
  }
}

// The chevron's ends are square and its tip sharp; the back icon's are round. Drawn at
// 20 pixels per unit, the stroke is 40 pixels: a probe 0.7 units past an end or 1.2
// units beyond a tip is ink only for round caps or a miter tip respectively.
TEST(VectorIcon, ChevronEndsSquareAndTipSharpBackIconRound) {
  struct Case {
    const char* icon;
    double viewbox_x, viewbox_y;
    double width, height;
    QPointF past_end, beyond_tip;
    bool end_ink, tip_ink;
  };
  const double half = 0.7 / std::sqrt(2.0);
  const Case cases[] = {
      {"ChevronRightIcon",
       0.7071,
       0.7071,
       6,
       12,
       {0.707107 - half, 0.707107 - half},
       {6.70711 + 1.2, 6.70711},
       false,
       true},
      {"BackIcon", 0, 0, 11, 18, {9.41406 + half, 0.70703 - half}, {1.41406 - 1.2, 8.70703}, true, false},
  };
  const QColor ink(0x10, 0x10, 0x10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.icon);
    const auto drawn = draw_icon(c.icon, QRectF(c.viewbox_x, c.viewbox_y, c.width, c.height), 20, 100, ink);
    ASSERT_TRUE(drawn);
    const auto at = [&](QPointF unit) { return drawn->pixel_at(unit); };
    EXPECT_EQ(is_ink(at(c.past_end), ink), c.end_ink);
    EXPECT_EQ(is_ink(at(c.beyond_tip), ink), c.tip_ink);
  }
}

}  // namespace
}  // namespace kuvo_ui_bench
