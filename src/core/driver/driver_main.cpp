// kuvo-connect-driver: the client's core with the headless window host, driven over
// JSON lines on standard input (see driver_session.h). A test-only program. With
// KUVO_DRIVER_APP=1 the window is the application's: the controller is built and wired,
// start-up runs (kuvocore beside the driver included) and quitting shuts the service
// down, as the client does. With KUVO_DRIVER_MANUAL_CLOCK=1 as well, the controller's
// timers and clock move only on "advance" (the wall clock starts at the real time), so
// a test reaches the 6 s and 30 s steps of start-up without waiting for them.
#include <signal.h>

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "kuvo-common/process/poll_clock.h"
#include "src/core/api/account_server_requests.h"
#include "src/core/app/app_controller.h"
#include "src/core/app/start_application.h"
#include "src/core/app/wire_callbacks.h"
#include "src/core/driver/driver_session.h"
#include "src/core/log/client_log.h"
#include "src/core/loop/manual_timer_service.h"
#include "src/core/loop/qt_timer_service.h"
#include "src/core/loop/qt_ui_loop.h"
#include "src/core/paths/client_paths.h"
#include "src/core/thread/small_thread.h"
#include "src/core/window/headless_window_host.h"

namespace {

bool switch_on(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string(value) == "1";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kuvo_client;
  // A write to a service that has gone must fail, not end the driver.
  ::signal(SIGPIPE, SIG_IGN);
  QCoreApplication app(argc, argv);
  open_log_file();
  QtUiLoop loop;
  HeadlessWindowHost host;
  auto window = std::static_pointer_cast<HeadlessMainWindow>(host.new_main_window());
  (void)host.create_main_window_adapter(*window);
  DriverSession session(
      *window,
      [](const std::string& line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
      },
      [&loop] { loop.quit(); });
  QtTimerService real_timers;
  ManualClock manual_clock;
  manual_clock.set_wall(std::chrono::system_clock::now());
  ManualTimerService manual_timers(manual_clock);
  const bool manual = switch_on("KUVO_DRIVER_MANUAL_CLOCK");
  if (manual)
    session.set_advance([&manual_timers](std::chrono::milliseconds step) { manual_timers.advance(step); });
  kuvo_common::SystemPollClock poll_clock;
  std::shared_ptr<AppController> controller;
  if (switch_on("KUVO_DRIVER_APP")) {
    controller = std::make_shared<AppController>(
        ControllerServices{.loop = loop,
                           .timers = manual ? static_cast<TimerService&>(manual_timers) : real_timers,
                           .clock = manual ? static_cast<const Clock&>(manual_clock) : system_clock(),
                           .poll_clock = poll_clock,
                           .core_program = exe_dir() / "kuvocore",
                           .usable_screen_size = {},
                           .window_host = &host,
                           .account_server = program_account_server()},
        window);
    AppControllerSlot::install(controller);
    wire_callbacks(*window, controller);
  }
  // Standard input is read once the loop runs: posts before then would be dropped; so
  // does start-up, whose service answers through the loop.
  QTimer::singleShot(0, &app, [&loop, &session, controller] {
    if (controller) start_application(*controller);
    const auto started = start_detached_thread(kRequestThreadStack, [&loop, &session] {
      for (std::string line; std::getline(std::cin, line);) {
        loop.post([&session, line] { session.handle_line(line); });
      }
      loop.post([&loop] { loop.quit(); });  // end of input
    });
    if (!started) {
      log_line(kClientPrefix, "не удалось создать поток для запроса");
      loop.quit();
    }
  });
  (void)host.show_main_window(*window);
  const int status = loop.run();
  if (controller) shutdown_core(*controller);
  // The reader thread may still be blocked on standard input holding the loop: end
  // here, before the loop and the session are destroyed under it.
  std::fflush(stdout);
  std::_Exit(status);
}
