/*
 * Carries the process from its first log line to the end of the UI loop, in an order that later
 * steps depend on. Logging, the terminate handler and the instance lock come first, and a second
 * client leaves before any Qt object exists. The environment is settled before QGuiApplication is
 * built, since its start-up reads it; fonts, window and controller need that object and follow it.
 * The controller then ties loop, timers, window and tray together, and after the loop the core is
 * shut down while the controller still lives.
 */
#include "src/app/run_gui.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <QClipboard>
#include <QDirIterator>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QTimer>
#include <exception>
#include <filesystem>
#include <string_view>

#include "kuvo-common/process/poll_clock.h"
#include "kuvo/settings.h"
#include "src/app/key_filter.h"
#include "src/app/marker_watcher.h"
#include "src/app/quick_window_host.h"
#include "src/app/rights_check.h"
#include "src/app/single_instance.h"
#include "src/app/tray_host.h"
#include "src/app/ui_scale.h"
#include "src/app/x11_screen.h"
#include "src/core/api/account_server_requests.h"
#include "src/core/app/app_controller.h"
#include "src/core/app/pending_steps.h"
#include "src/core/app/start_application.h"
#include "src/core/app/wire_callbacks.h"
#include "src/core/clock/client_clock.h"
#include "src/core/log/client_log.h"
#include "src/core/loop/qt_timer_service.h"
#include "src/core/loop/qt_ui_loop.h"
#include "src/core/paths/client_paths.h"

namespace kuvo_client {
namespace {

// The process's own clipboard owner: Qt's, only on X11 with a live connection (under
// other platforms, the offscreen one among them, setting it would look successful while
// no other program could read it).
std::function<bool(const std::string&)> x11_clipboard_owner() {
  // nullptr makes an empty std::function, which differs from a function that was called and
  // returned false.
  if (QGuiApplication::platformName() != "xcb" || !x11_display_available()) return nullptr;
  return [](const std::string& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) return false;
    clipboard->setText(QString::fromStdString(text), QClipboard::Clipboard);
    return true;
  };
}

constexpr std::string_view kBanner = "──── запуск Kuvo Connect {} ────";
constexpr std::string_view kPanic = "паника: {}";
constexpr std::chrono::milliseconds kSecondPlacementAfter{60};
constexpr std::string_view kNoTrayHost = "в сеансе некому показать значок (нет StatusNotifierWatcher)";
constexpr std::string_view kNoTray = "значок в области уведомлений создать не удалось";

// Terminate handler. Rethrowing the current exception is how its message is reached; one not
// derived from std::exception, or a terminate with no exception in flight, is logged as "unknown".
void log_panic() {
  std::string what = "unknown";
  if (const auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& error) {
      what = error.what();
    } catch (...) {
    }
  }
  log_line(kClientPrefix, fmt::format(fmt::runtime(kPanic), what));
  // A terminate handler must not return. _Exit leaves without static destructors or atexit
  // handlers, which could touch state that other threads are still using.
  std::_Exit(101);
}

void take_resume_argument(int argc, char** argv) {
  // Starts after the program name and wants the exact word. The flag travels on as an environment
  // variable, so readers need no access to argv.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--resume-connect") {
      ::setenv("KUVO_RESUME_CONNECT", "1", 1);
      return;
    }
  }
}

// The window system Qt will pick: an explicit platform, else Wayland in a Wayland
// session, else X11.
bool needs_x11() {
  // An empty value counts as unset. The prefix test also accepts a platform with options, such as
  // "xcb:name=value", while "wayland;xcb" does not count as needing X11.
  if (const char* platform = std::getenv("QT_QPA_PLATFORM"); platform != nullptr && *platform != '\0')
    return std::string_view(platform).starts_with("xcb");
  const char* session = std::getenv("XDG_SESSION_TYPE");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // Both signs of Wayland are required: XDG_SESSION_TYPE=wayland with no WAYLAND_DISPLAY still
  // counts as X11.
  return !(session != nullptr && std::string_view(session) == "wayland" && wayland != nullptr &&
           *wayland != '\0');
}

// The toolkit's settings before any window: our own scale setting (filled in when
// absent), grey-scale text edges without a sub-pixel order, and the fonts beside the
// executable. Qt's text fields already place the cursor from the selection.
void apply_toolkit_settings(std::optional<QSize> screen) {
  // A value that is already set is left alone, even an unusable one like "abc"; run_gui then falls
  // back to the computed scale when it reads the variable.
  if (std::getenv(kUiScaleSetting) == nullptr)
    ::setenv(kUiScaleSetting, scale_text(initial_ui_scale(screen)).c_str(), 1);
}

void apply_font_settings() {
  // Starts from Qt's default font so that family and size stay as they are and only the smoothing
  // changes.
  QFont font = QGuiApplication::font();
  font.setStyleStrategy(
      static_cast<QFont::StyleStrategy>(QFont::NoSubpixelAntialias | QFont::PreferAntialias));
  QGuiApplication::setFont(font);
  const std::filesystem::path fonts = exe_dir() / "fonts";
  // The error_code overload does not throw, so a missing or unreadable folder just means that no
  // fonts are added.
  std::error_code ignored;
  if (!std::filesystem::is_directory(fonts, ignored)) return;
  QDirIterator files(QString::fromStdString(fonts.string()), QDir::Files, QDirIterator::Subdirectories);
  while (files.hasNext()) QFontDatabase::addApplicationFont(files.next());
}

}  // namespace

std::expected<void, WindowError> run_gui(int argc, char** argv) {
  open_log_file();
  log_line(kClientPrefix, fmt::format(fmt::runtime(kBanner), kuvo::settings::client_version));
  // Set after the log is opened, so that an uncaught exception from here on has somewhere to be
  // written.
  std::set_terminate(log_panic);
  const std::filesystem::path service = exe_dir() / "kuvocore";
  check_tunnel_rights(service);

  // Static, because closing the descriptor would give up the lock: a local one would release it as
  // soon as run_gui returns.
  static InstanceLock instance_lock;
  if (std::getenv("KUVO_TEST_INSTANCE") == nullptr) {
    instance_lock = take_instance_lock();
    // Success, not an error: take_instance_lock has already written the marker for the running
    // client. Unlocked falls through and starts normally.
    if (instance_lock.outcome == InstanceOutcome::Another) return {};
  }
  take_resume_argument(argc, argv);

  // Without a display Qt would end the process itself; the error goes to the entry.
  if (needs_x11() && !x11_display_available())
    return std::unexpected(WindowError{"cannot open the display: no X server answers"});
  const std::optional<QSize> screen = usable_screen_size();
  apply_toolkit_settings(screen);

  // Declared before the timers, host and window, so it is destroyed after them. It also keeps a
  // reference to argc, which must stay valid as long as the object does.
  QGuiApplication application(argc, argv);
  apply_font_settings();
  static QtUiLoop* loop = new QtUiLoop;  // reader threads may post to it until the process ends
  QtTimerService timers;
  kuvo_common::SystemPollClock poll_clock;
  QuickWindowHost host;
  X11DesktopScreen desktop_screen;

  std::shared_ptr<MainWindow> window = host.new_main_window();
  if (auto adapter = host.create_main_window_adapter(*window); !adapter)
    return std::unexpected(adapter.error());
  // Reads the variable back instead of reusing the computed number, so a scale set by the user
  // wins: "1.25" gives 1.25, an unusable text the scale fitted to the screen.
  const float scale = read_scale_setting(std::getenv(kUiScaleSetting)).value_or(initial_ui_scale(screen));
  window->app_state().write_ui_scale(scale);

  // The desktop screen and the host go in by address, so they have to outlive the controller.
  // Being declared above it, they are destroyed later, provided no other owner keeps the
  // controller alive.
  auto controller =
      std::make_shared<AppController>(ControllerServices{.loop = *loop,
                                                         .timers = timers,
                                                         .clock = system_clock(),
                                                         .poll_clock = poll_clock,
                                                         .core_program = service,
                                                         .usable_screen_size = usable_screen_size,
                                                         .desktop_screen = &desktop_screen,
                                                         .window_host = &host,
                                                         .x11_clipboard = x11_clipboard_owner(),
                                                         .account_server = program_account_server()},
                                      window);
  // The slot holds a reference of its own, through which the delayed placement below finds the
  // controller.
  AppControllerSlot::install(controller);
  wire_callbacks(*window, controller);
  // Without a tray host the client still runs, only without an icon, and the log says why.
  if (tray_host_present()) {
    pending::start_tray(*controller);
  } else {
    log_line(kClientPrefix, kNoTrayHost);
    log_line(kClientPrefix, kNoTray);
  }

  ::unlink(show_marker_path().c_str());
  // The unlink above has to come first: a marker left over from an earlier run would otherwise
  // still be there when watching begins.
  start_marker_watcher(show_marker_path(), *loop);

  start_application(*controller);
  if (auto shown = host.show_main_window(*window); !shown) return std::unexpected(shown.error());
  pending::place_window(*controller);

  // Installing an event filter passes no ownership, so the object lives in this function, across
  // the whole loop.
  KeyFilterHook key_filter;
  const QString platform = QGuiApplication::platformName();
  // Other platforms, the offscreen one among them, get no filter. The static_cast is unchecked and
  // holds only while the host's windows are QuickMainWindow objects.
  if (platform == "xcb" || platform == "wayland")
    static_cast<QuickMainWindow&>(*window).view().installEventFilter(&key_filter);

  const MainWindowHandle handle(window);
  // Places the window a second time, 60 ms after the first. The timer can fire only once the loop
  // runs, and it does nothing if the controller or the window is gone by then.
  QTimer::singleShot(kSecondPlacementAfter, [handle] {
    auto held = AppControllerSlot::get();
    if (held && handle.upgrade()) pending::place_window(*held);
  });

  // Blocks until the UI ends. The core is shut down next, while controller, timers and loop all
  // still exist.
  loop->run();
  shutdown_core(*controller);
  // The controller goes before the application object its timers and window need.
  AppControllerSlot::clear();
  return {};
}

}  // namespace kuvo_client
