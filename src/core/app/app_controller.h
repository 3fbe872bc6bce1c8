#pragma once
// AppController: the client's one record of mutable state. Only the UI thread touches
// it; the UI thread's controller slot keeps it, UI callbacks and timers hold it weakly,
// and closures posted from other threads look it up in the slot when they run. Fields
// that later work fills (account-server flows, routing, tray, flags, updates) are added
// with that work.
#include <QSize>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kuvo-common/process/poll_clock.h"
#include "src/core/account/account_server.h"
#include "src/core/api/request_table.h"
#include "src/core/clock/client_clock.h"
#include "src/core/connection/connection_data.h"
#include "src/core/flags/flag_flow.h"
#include "src/core/link/core_link.h"
#include "src/core/locations/location_rows.h"
#include "src/core/loop/controller_slot.h"
#include "src/core/loop/timer_service.h"
#include "src/core/loop/ui_loop.h"
#include "src/core/records/account.h"
#include "src/core/records/country.h"
#include "src/core/records/routing.h"
#include "src/core/routing/routing_page_state.h"
#include "src/core/update/fetch_release.h"
#include "src/core/window/desktop_screen.h"
#include "src/core/window/window_control.h"
#include "src/core/window/window_host.h"

namespace kuvo_client {

// What the controller runs on: the UI loop, its timers and clocks, and where kuvocore is.
struct ControllerServices {
  UiLoop& loop;
  TimerService& timers;
  const Clock& clock;
  kuvo_common::PollClock& poll_clock;
  std::filesystem::path core_program;
  // The usable screen area in pixels, when there is one.
  std::function<std::optional<QSize>()> usable_screen_size;
  // The X server's answers for the window handling; null: none (no X11).
  DesktopScreen* desktop_screen = nullptr;
  // Shows the main window again; may be null (no window system).
  WindowHost* window_host = nullptr;
  // Sets the text of the window system's clipboard; false when it could not. Null: the
  // process owns no clipboard (not on X11), so the clipboard tools are tried.
  std::function<bool(const std::string&)> x11_clipboard = nullptr;
  // The account server's requests; null: every request fails as unreachable.
  std::shared_ptr<const AccountServer> account_server = nullptr;
};

class AppController {
 public:
  AppController(ControllerServices services, const std::shared_ptr<MainWindow>& window);
  AppController(const AppController&) = delete;
  AppController& operator=(const AppController&) = delete;

  ControllerServices services;

  // window
  MainWindowHandle main_window;
  bool tray_running = false;
  std::optional<QSize> screen_key;
  bool window_hidden = false;
  WindowControlState window_control;
  std::unique_ptr<Timer> screen_watch_timer;
  std::unique_ptr<Timer> app_cache_release_timer;
  std::unique_ptr<Timer> hidden_mode_timer;
  std::unique_ptr<Timer> heap_trim_timer;
  std::unique_ptr<Timer> toast_timer;
  std::unique_ptr<Timer> stretch_timer;

  // service
  CoreLink link;
  std::string state_word = "disconnected";
  bool connect_active = false;
  bool tunnel_wanted = false;
  bool quitting = false;
  bool shutdown_done = false;
  std::uint64_t connect_counter = 0;
  std::unique_ptr<Timer> update_timer;
  std::unique_ptr<Timer> refresh_timer;
  std::unique_ptr<Timer> traffic_timer;
  std::unique_ptr<Timer> connect_deadline_timer;
  std::unique_ptr<Timer> dashboard_pending_timer;
  ConnectionData connection;

  // records
  Account account;
  RoutingData routing;
  RoutingPageState routing_page;
  unsigned language = 0;
  std::optional<Country> selected_location;

  // account flow: what set_screen("signup-cancel") consults
  bool in_sign_up = false;
  bool settings_loaded = false;
  bool payment_country_enabled = false;

  // account-server requests in flight, by id
  RequestTable<AppController> requests;
  RequestTable<AppController>& request_table() { return requests; }

  // account paths
  bool account_busy = false;
  PublicSettings public_settings;
  bool settings_fetching = false;
  std::string pending_invite_code;
  std::string sign_up_billing_country;
  bool reg_trial_used = false;
  std::int64_t gift_days = 0;
  bool trial_notice_pending = false;

  // subscription: -1 before any reply, 0 inactive, 1 active
  int subscription_state = -1;
  std::string renewal_at;
  bool corp_managed = false;
  bool renews = false;
  std::int64_t gb_used_whitelist = 0;
  std::int64_t gb_limit_whitelist = 0;

  // locations: the last applied list, in the order received, and the pings by id
  std::vector<CountryDto> locations;
  PingResults pings;
  FlagCache flags;

  // the tunnel's current problem: a translation key and who causes it, both empty without one
  std::string problem_key;
  std::string problem_who;

  // updates: the offered release, with its signed manifest when this run fetched it
  std::optional<FetchedRelease> pending_release;

  // support log: one upload at a time
  bool support_upload_running = false;

  // Timers armed once by start-up whose identity nobody else keeps.
  std::vector<std::unique_ptr<Timer>> one_off_timers;
  Timer& one_off_timer();
};

using AppControllerSlot = ControllerSlot<AppController>;

// Runs on the UI thread for every message of the service link's readers.
void deliver_core_message(std::uint64_t generation, CoreMessage message);
// Runs on the UI thread after a failure was queued on the link.
void drain_core_failures();
// The messages of one generation: replies complete their requests, an end of the
// service fails the pending ones and starts the next; events update the state.
void handle_core_message(AppController& controller, std::uint64_t generation, CoreMessage message);

// Stops the service when the client quits (once; later calls do nothing).
void shutdown_core(AppController& controller);
// The tray's quit entry, posted to the UI loop: shutdown_core, then the loop ends.
void quit_application();

}  // namespace kuvo_client
