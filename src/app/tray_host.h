#pragma once
// Whether the desktop can show a tray icon: a StatusNotifierItem watcher owns one of its
// two bus names on the session bus, as gdbus answers. When gdbus cannot be run at all a
// host counts as present, and the tray is tried anyway.
#include <string_view>

namespace kuvo_client {

inline constexpr std::string_view kTrayWatcherNames[] = {"org.kde.StatusNotifierWatcher",
                                                         "org.freedesktop.StatusNotifierWatcher"};

bool tray_host_present();

}  // namespace kuvo_client
