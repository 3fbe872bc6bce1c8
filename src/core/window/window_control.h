#pragma once
// The main window on the desktop: fitted to the screen and centred in the work area,
// resized by its own edges (the pointer polled every 16 ms) and dragged by its title
// area, minimised or hidden instead of closed, watched while hidden, and the stretch
// test that sweeps its size. The window is sized in pixels; its content scales by
// `ui_scale`.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/loop/timer_service.h"
#include "src/core/window/window_geometry.h"

namespace kuvo_client {

class AppController;

inline constexpr std::chrono::milliseconds kResizeTick{16};
inline constexpr std::chrono::milliseconds kHiddenWindowTick{10'000};
inline constexpr std::string_view kStretchDoneLog = "проверка растягивания: {} шагов, без сбоев";

struct ResizeDrag {
  std::string edge;
  ResizeStart start;
};

struct StretchTest {
  std::chrono::steady_clock::time_point began;
  std::uint64_t seconds = 0;
  std::uint64_t step_ms = 16;
  std::uint32_t settle = 30;
  std::uint64_t steps = 0;
  std::optional<QPoint> position;
};

struct WindowControlState {
  std::optional<double> user_scale;  // set once the user resized the window
  std::optional<ResizeDrag> drag;
  std::unique_ptr<Timer> resize_timer;
  std::unique_ptr<Timer> next_turn_timer;
  std::optional<StretchTest> stretch;
};

void set_ui_scale(AppController& controller, double scale);
void fit_window(AppController& controller);
void place_window(AppController& controller);
void sync_scale_to_size(AppController& controller);
void set_window_geometry(AppController& controller, QRect geometry);

void begin_edge_resize(AppController& controller, const std::string& edge);
void continue_edge_resize(AppController& controller);
void end_edge_resize(AppController& controller);
void resize_tick(AppController& controller);
void drag_by_title(AppController& controller, double x, double y, double press_x, double press_y);

void request_close(AppController& controller);
void quit_app(AppController& controller);
void enter_hidden_mode(AppController& controller);
void hidden_window_tick(AppController& controller);

// Arms the stretch test from its switches (`seconds` is KUVO_STRESS_RESIZE); an invalid
// length starts nothing.
void stretch_test(AppController& controller, std::string_view seconds);
void stretch_test_tick(AppController& controller);

}  // namespace kuvo_client
