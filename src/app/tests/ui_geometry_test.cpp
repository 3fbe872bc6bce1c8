#include "src/app/ui_geometry.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kuvo_client {
namespace {

TEST(UiGeometry, SnapRoundsToWholeDevicePixelsWithHalvesAwayFromZero) {
  struct Case {
    double value, scale, expected;
  };
  const Case cases[] = {
      {-123.64, 1.25, -124}, {-123.64, 1.5, -185.0 / 1.5}, {-0.5, 1, -1}, {-2.5, 1, -3},
      {2.5, 1, 3},           {168, 1.1, 185 / 1.1},        {168, 1, 168}, {0, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " at " << c.scale);
    EXPECT_DOUBLE_EQ(snap_to_pixels(c.value, c.scale), c.expected);
  }
}

TEST(UiGeometry, ThumbLengthTravelAndPosition) {
  struct Case {
    double visible, content, length, travel;
  };
  const Case cases[] = {
      {844, 1688, 422, 422},
      {844, 40000, 24, 820},  // a very long list keeps the thumb at its minimum
      {470, 1606, 470.0 * 470.0 / 1606, 470 - 470.0 * 470.0 / 1606},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.visible << " of " << c.content);
    const ScrollThumb thumb = scroll_thumb(c.visible, c.content);
    EXPECT_DOUBLE_EQ(thumb.length, c.length);
    EXPECT_DOUBLE_EQ(thumb.travel, c.travel);
    EXPECT_DOUBLE_EQ(thumb_position(thumb, 0), 0);
    EXPECT_DOUBLE_EQ(thumb_position(thumb, -thumb.max_scroll), thumb.travel);
  }
  EXPECT_NEAR(scroll_thumb(470, 1606).length, 137.55, 0.005);
  EXPECT_NEAR(scroll_thumb(470, 1606).travel, 332.45, 0.005);
}

// The screens whose thumbs run on a track of their own, and the registration-success
// page's, which runs on the whole view: length, then the top at both ends of the list.
TEST(UiGeometry, ScreenThumbsOnTheirTracks) {
  struct Case {
    const char* screen;
    ScrollThumb thumb;
    double length, top_first, top_last, max_scroll;
  };
  const Case cases[] = {
      {"app suggestions, ten rows", scroll_thumb_on_track(200, 523, 184, 13), 200.0 / 523 * 184, 13,
       197 - 200.0 / 523 * 184, 323},
      {"routing page", scroll_thumb_on_track(844, 1688, 844 - 196, 196), 324, 196, 520, 844},
      {"registration success", scroll_thumb(844, 1000), 844.0 * 844 / 1000, 0, 844 - 844.0 * 844 / 1000, 156},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.screen);
    EXPECT_DOUBLE_EQ(c.thumb.length, c.length);
    EXPECT_DOUBLE_EQ(c.thumb.max_scroll, c.max_scroll);
    EXPECT_DOUBLE_EQ(thumb_position(c.thumb, 0), c.top_first);
    EXPECT_DOUBLE_EQ(thumb_position(c.thumb, -c.thumb.max_scroll), c.top_last);
    // A drag over the whole travel scrolls the whole range, and no further.
    EXPECT_DOUBLE_EQ(dragged_offset(c.thumb, 0, c.thumb.travel), -c.max_scroll);
    EXPECT_DOUBLE_EQ(dragged_offset(c.thumb, 0, c.thumb.travel + 50), -c.max_scroll);
  }
  EXPECT_NEAR(scroll_thumb_on_track(200, 523, 184, 13).length, 70.36, 0.005);
  EXPECT_NEAR(scroll_thumb(844, 1000).length, 712.3, 0.05);
  // The suggestions thumb's bottom edge meets the track's end at 197.
  const ScrollThumb suggestions = scroll_thumb_on_track(200, 523, 184, 13);
  EXPECT_DOUBLE_EQ(thumb_position(suggestions, -323) + suggestions.length, 197);
  // Nothing to scroll: the thumb stays at its track's start and drags change nothing.
  const ScrollThumb routing_short = scroll_thumb_on_track(844, 800, 648, 196);
  EXPECT_DOUBLE_EQ(thumb_position(routing_short, 0), 196);
  EXPECT_DOUBLE_EQ(dragged_offset(routing_short, 0, 40), 0);
  // A very long suggestions list keeps the thumb at 24.
  EXPECT_DOUBLE_EQ(scroll_thumb_on_track(200, 200 * 184 / 24 * 4, 184, 13).length, 24);
}

TEST(UiGeometry, ThumbDragMovesTheListAndStopsAtBothEnds) {
  const ScrollThumb thumb = scroll_thumb(844, 1688);  // travel 422, max scroll 844
  EXPECT_DOUBLE_EQ(dragged_offset(thumb, 0, 100), -200);
  EXPECT_DOUBLE_EQ(dragged_offset(thumb, -200, -50), -100);
  EXPECT_DOUBLE_EQ(dragged_offset(thumb, -800, 500), -844);
  EXPECT_DOUBLE_EQ(dragged_offset(thumb, -10, -500), 0);
  // Content no taller than the view: the thumb keeps a finite length and drags change nothing.
  for (const double content : {844.0, 300.0, 0.0}) {
    const ScrollThumb still = scroll_thumb(844, content);
    EXPECT_TRUE(std::isfinite(still.length));
    EXPECT_GE(still.length, 24);
    EXPECT_DOUBLE_EQ(dragged_offset(still, 0, 120), 0);
    EXPECT_DOUBLE_EQ(thumb_position(still, 0), 0);
  }
}

TEST(UiGeometry, IconScaleTakesTheSmallerRatioAndIgnoresNaN) {
  struct Case {
    double w, h, vw, vh, expected;
  };
  const Case cases[] = {
      {20, 20, 10, 10, 2},
      {39, 39, 19.5, 19.5, 2},
      {39, 19.5, 19.5, 19.5, 1},
      {24, 28, 12, 14, 2},
      {0, 0, 10, 10, 0},
      {0, 30, 0, 15, 2},  // 0/0 across: the height ratio
      {16, 2, 24.04, 2, 16 / 24.04},
      {0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " in " << c.vw << "x" << c.vh);
    EXPECT_DOUBLE_EQ(icon_scale(c.w, c.h, c.vw, c.vh), c.expected);
  }
}

}  // namespace
}  // namespace kuvo_client
