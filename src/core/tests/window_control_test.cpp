/*
 * Drives the window functions (fitting, edge resize, title drag, hiding, stretch test) through a
 * harness controller, without a real display. A test sets the answers of FakeDesktop, calls a
 * function or moves the harness timers on by hand, then reads position, size and request log from
 * the recorded native window. Work that runs on a timer shows up only after h.timers.advance, so
 * the order of setting the desktop, advancing and checking matters. The edge geometry is also
 * checked on its own as a pure calculation.
 */
#include "src/core/window/window_control.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "src/core/app/app_controller.h"
#include "src/core/app/ui_actions.h"
#include "src/core/tests/link_harness.h"
#include "src/core/tests/scoped_environment.h"
#include "src/core/tests/scoped_variables.h"
#include "src/core/window/desktop_screen.h"

namespace kuvo_client {
namespace {

using testing::ControllerHarness;
using testing::LogFile;
using testing::ScopedEnvironment;
using testing::ScopedVariables;
using testing::TempFolder;
using namespace std::chrono_literals;

// The X server's answers as a test sets them.
class FakeDesktop final : public DesktopScreen {
 public:
  std::optional<QRect> work_area() override { return area; }
  std::optional<QSize> screen_size() override { return screen; }
  std::optional<PointerState> query_pointer() override { return pointer; }
  void move_window(unsigned long, QPoint position) override { moved = position; }

  // Empty by default, which makes the usable size fall back to the full screen.
  std::optional<QRect> area;
  std::optional<QSize> screen = QSize(1920, 1080);
  std::optional<PointerState> pointer;
  std::optional<QPoint> moved;
};

class WindowControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    // The desktop member is constructed after the harness, so the pointer can only be handed over
    // here, once both exist.
    h.controller->services.desktop_screen = &desktop;
    // The work area wins over the full screen; with neither set the empty value goes through, as
    // the "no screen" case needs.
    h.controller->services.usable_screen_size = [this]() -> std::optional<QSize> {
      if (desktop.area) return desktop.area->size();
      return desktop.screen;
    };
  }
  AppController& c() { return *h.controller; }
  RecordedNativeWindow& native() { return h.window->native_window(); }
  // Pairs the outer position with the inner size; the expected rectangles below are all in this
  // mixed form.
  QRect geometry() { return {native().outer_position(), native().inner_size()}; }

  // Declared first because the next two members take their paths from it. HOME is set before the
  // controller is built for the same reason of order.
  TempFolder home;
  ScopedEnvironment environment{{{"HOME", home.path().string()}}};
  ControllerHarness h{home.path() / "no-kuvocore"};
  FakeDesktop desktop;
};

// The expected heights are 0.91 of the available height, and the scale is that over 889. For the
// work area 1040 * 0.91 = 946.4, which gives 1.0646 and a width of 646 * 1.0646 = 688. Centred,
// that is x = (1920 - 688) / 2 = 616 and y = 40 + (1040 - 946) / 2 = 87. With no screen the window
// keeps 646 by 889 at scale 1.
TEST_F(WindowControlTest, FitsAndCentresOnTheScreen) {
  const struct {
    const char* name;
    std::optional<QRect> area;
    std::optional<QSize> screen;
    QRect placed;
    double scale;
  } cases[] = {
      {"work area", QRect(0, 40, 1920, 1040), QSize(1920, 1080), QRect(616, 87, 688, 946), 1.0646},
      {"screen only", std::nullopt, QSize(1920, 1080), QRect(603, 48, 714, 983), 1.1055},
      {"small screen", std::nullopt, QSize(800, 600), QRect(201, 27, 397, 546), 0.6142},
      {"no screen", std::nullopt, std::nullopt, QRect(0, 0, 646, 889), 1.0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    desktop.area = k.area;
    desktop.screen = k.screen;
    fit_window(c());
    EXPECT_EQ(geometry(), k.placed);
    EXPECT_NEAR(h.window->app_state().ui_scale(), k.scale, 0.0001);
  }
  // The screen watch follows a changed work area.
  start_screen_watch(c());
  desktop.area = QRect(0, 40, 1920, 1040);
  h.timers.advance(kScreenWatchEvery);
  EXPECT_EQ(geometry(), QRect(616, 87, 688, 946));
  // 1000 * 0.91 = 910 high and 661 wide; the odd pixel left by (1280 - 661) / 2 is dropped, so x
  // is 309.
  desktop.area = QRect(0, 0, 1280, 1000);
  h.timers.advance(kScreenWatchEvery);
  EXPECT_EQ(geometry(), QRect(309, 45, 661, 910));
}

TEST(WindowGeometry, EdgeResizeKeepsTheOppositeSide) {
  // Pointer, size and position at the press: the right edge is 100 + 646 = 746 and the bottom 50 +
  // 889 = 939. Dragging "n" up by 100 gives a height of 989, a ratio of 1.1125, so a width of 719
  // and a top at 939 - 989 = -50.
  const ResizeStart start{QPoint(1000, 500), QSize(646, 889), QPoint(100, 50)};
  const struct {
    const char* edge;
    QPoint pointer;
    double fit;
    QRect result;
  } cases[] = {
      // "w" to the right: narrower, the left edge follows, the right edge (746) stays.
      {"w", QPoint(1100, 500), 3.0, QRect(200, 50, 546, 751)},
      {"e", QPoint(1100, 500), 3.0, QRect(100, 50, 746, 1027)},
      {"n", QPoint(1000, 400), 3.0, QRect(100, -50, 719, 989)},
      {"s", QPoint(1000, 400), 3.0, QRect(100, 50, 573, 789)},
      {"se", QPoint(1100, 600), 3.0, QRect(100, 50, 719, 989)},  // the smaller ratio wins
      {"nw", QPoint(900, 400), 3.0, QRect(27, -50, 719, 989)},
      {"xx", QPoint(900, 400), 3.0, QRect(100, 50, 719, 989)},    // the corner's size, nothing moves
      {"e", QPoint(9000, 500), 3.0, QRect(100, 50, 1938, 2667)},  // stops at 3.0
      {"e", QPoint(9000, 500), 1.2, QRect(100, 50, 775, 1067)},   // or at the screen's fit
      {"e", QPoint(9000, 500), 0.0, QRect(100, 50, 388, 533)},    // an unknown screen: 0.6
      {"w", QPoint(9000, 500), 3.0, QRect(358, 50, 388, 533)},    // shrinks to 0.6 only
  };
  for (const auto& k : cases)
    EXPECT_EQ(edge_resize_geometry(k.edge, start, k.pointer, k.fit), k.result)
        << k.edge << " " << k.pointer.x();
}

TEST_F(WindowControlTest, EdgeResizeFollowsThePointerUntilReleased) {
  native().set_outer_position(QPoint(100, 50));
  // Large enough that the screen's fit does not cap the sizes reached here.
  desktop.area = QRect(0, 0, 3840, 2160);
  desktop.pointer = PointerState{QPoint(1000, 500), true};
  begin_edge_resize(c(), "w");
  desktop.pointer->position = QPoint(1100, 500);
  h.timers.advance(kResizeTick);
  EXPECT_EQ(geometry(), QRect(200, 50, 546, 751));
  // The count is taken after the first resize, so the next tick can be shown to add nothing.
  const auto before = native().requests().size();
  h.timers.advance(kResizeTick);  // the same size: no request
  EXPECT_EQ(native().requests().size(), before);
  // The button is up at this tick, so the drag ends and the new pointer position no longer changes
  // the size.
  desktop.pointer = PointerState{QPoint(300, 150), false};
  h.timers.advance(kResizeTick);
  EXPECT_FALSE(c().window_control.drag);
  EXPECT_FALSE(c().window_control.resize_timer->active());
  // The scale followed the size, and the window heard the release at (300-200, 150-50)/scale.
  const double scale = h.window->app_state().ui_scale();
  // The scale comes from the rounded height, about 0.8448; the width would give 546 / 646 =
  // 0.8452, outside the tolerance. The 100 pixel offset then becomes about 118.4 window units.
  EXPECT_NEAR(scale, 751.0 / 889, 0.0001);
  EXPECT_EQ(native().requests().back(), QString("pointer_released %1 %2").arg(100 / scale).arg(100 / scale));
  EXPECT_TRUE(c().window_control.user_scale);

  // Without a pointer nothing starts.
  desktop.pointer.reset();
  begin_edge_resize(c(), "e");
  EXPECT_FALSE(c().window_control.drag);
}

TEST_F(WindowControlTest, TitleDragAndItsRelease) {
  h.window->app_state().write_ui_scale(2.0);
  desktop.pointer = PointerState{QPoint(500, 400), true};
  drag_by_title(c(), 10, 20, 30.4, 40.6);
  // The last two arguments are in window units: 30.4 * 2 rounds to 61 and 40.6 * 2 to 81, and the
  // window's corner goes that far up and left of the pointer.
  EXPECT_EQ(native().outer_position(), QPoint(500 - 61, 400 - 81));
  desktop.pointer->button1 = false;
  drag_by_title(c(), 10, 20, 30, 40);
  // The release must not be sent from inside the call; it waits for a zero-delay timer and carries
  // the press point, 10 20.
  EXPECT_NE(native().requests().back(), "pointer_released 10 20");
  h.timers.advance(0ms);
  EXPECT_EQ(native().requests().back(), "pointer_released 10 20");
}

TEST_F(WindowControlTest, CloseHidesAndTheHiddenTickBringsTheTimersBack) {
  request_close(c());
  EXPECT_TRUE(native().is_minimised());
  EXPECT_TRUE(c().window_hidden);
  EXPECT_FALSE(c().shutdown_done);
  // While hidden, the screen watch rests and the hidden tick looks for the window's return.
  EXPECT_FALSE(c().screen_watch_timer->active());
  EXPECT_TRUE(c().hidden_mode_timer->active());
  EXPECT_TRUE(c().app_cache_release_timer->active());
  h.timers.advance(kHiddenWindowTick);
  EXPECT_TRUE(c().window_hidden) << "still minimised";
  native().set_minimised(false);
  native().show();
  h.timers.advance(kHiddenWindowTick);
  EXPECT_FALSE(c().window_hidden);
  EXPECT_TRUE(c().screen_watch_timer->active());
  EXPECT_FALSE(c().hidden_mode_timer->active());

  // With a tray, quitting only hides.
  c().tray_running = true;
  quit_app(c());
  EXPECT_FALSE(native().is_visible());
  EXPECT_TRUE(c().window_hidden);
  EXPECT_FALSE(c().shutdown_done);
  // Without one it shuts the service down and ends the loop.
  c().tray_running = false;
  // The window is already hidden from the call before, so this also covers quitting from the
  // hidden state.
  quit_app(c());
  EXPECT_TRUE(c().shutdown_done);
}

TEST_F(WindowControlTest, StretchTestSweepsThenEnds) {
  // The sweep must still run with a signed step and a settle value that is no number.
  ScopedVariables step{{{"KUVO_STRESS_STEP_MS", "+16"}, {"KUVO_STRESS_SETTLE", "x"}}};
  stretch_test(c(), "nope");
  EXPECT_FALSE(c().stretch_timer->active());
  stretch_test(c(), "3");
  ASSERT_TRUE(c().stretch_timer->active());
  double smallest = 1e9, largest = 0;
  const std::size_t mark = LogFile::get().mark();
  // 140 steps of 16 ms are 2.24 s, inside the 3 s run and long enough to meet both ends: 646 * 0.6
  // rounds to 388 and 646 * 2 is 1292.
  for (int i = 0; i < 140; ++i) {
    h.timers.advance(16ms);
    const double width = native().inner_size().width();
    smallest = std::min(smallest, width);
    largest = std::max(largest, width);
  }
  EXPECT_EQ(smallest, 388);  // 0.6
  EXPECT_EQ(largest, 1292);  // 2.0
  h.timers.advance(3s);
  EXPECT_FALSE(c().stretch_timer->active());
  // 3000 / 16 is 187.5 and only whole steps count; the time advanced past the end adds none.
  EXPECT_EQ(c().window_control.stretch->steps, 187u);  // 3 s of 16 ms steps
  EXPECT_NE(LogFile::get().since(mark).find("[kuvo] проверка растягивания: 187 шагов, без сбоев"),
            std::string::npos);
}

}  // namespace
}  // namespace kuvo_client
