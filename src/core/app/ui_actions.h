#pragma once
// The small controller operations that almost every part of the client uses: the
// workspace page, the top-level screen, toasts, the interface language, and the window
// operations of start-up (workspace mark, screen watch, bringing the window forward).
// Each does nothing to the window when the window is gone or the caller is not on the
// UI thread; the controller's own state still changes.
#include <QList>
#include <chrono>
#include <string>
#include <string_view>

#include "src/core/loop/ui_loop.h"

namespace kuvo_client {

class AppController;
class MainWindow;

inline constexpr std::chrono::milliseconds kToastShown{2500};
inline constexpr std::chrono::milliseconds kErrorToastShown{5000};
inline constexpr std::chrono::milliseconds kScreenWatchEvery{2000};

void navigate(AppController& controller, std::string_view page);
void enter_workspace(AppController& controller);
void set_screen(AppController& controller, std::string_view word);
void set_in_workspace(AppController& controller, bool value);

// Error-styled: at least four bytes, the first four "err_".
bool is_error_key(std::string_view key);
void show_toast(AppController& controller, std::string_view key);
void show_toast_text(AppController& controller, const std::string& text, bool is_error);

std::string_view font_for_language(unsigned index);
// The current index first, then English, Russian and the table order.
QList<int> language_choices(unsigned current);
// Applies the language to the window's texts (index, font, direction, picker order).
void show_language(AppController& controller);
void change_language(AppController& controller, unsigned index);

void start_screen_watch(AppController& controller);
void restart_screen_watch(AppController& controller);
void screen_watch_tick(AppController& controller);
void bring_to_front(AppController& controller);
// The tray's connect-or-disconnect entry, posted to the UI loop.
void on_tray_toggle();
// A second client's request or the tray's show entry, posted to the UI loop.
void on_show_request();

// The tray's three entries, run on the tray's own thread: each only posts its closure
// to the UI loop (nothing happens while the loop cannot take it).
void post_tray_toggle(UiLoop& loop);
void post_show_request(UiLoop& loop);
void post_quit(UiLoop& loop);

}  // namespace kuvo_client
