/*
 * Walks the process table once and turns each surviving process into an AppEntry. The listing from
 * process_executables passes through filters ordered by cost: string checks on the executable path
 * come first, and the memory map is opened only for what is left. A process that can't be judged,
 * because its path is empty or its map can't be read, is left out and no error is reported.
 * Nothing is cached or shared between calls, so two scans can differ as programs start and exit.
 * Duplicates are left in the result for the caller to merge.
 */
#include "core/src/apps/running_scan.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <string_view>

#include "core/src/plan/path_names.h"
#include "core/src/process/proc_entries.h"
#include "kuvo-catalogue/helper_entry.h"
#include "kuvo-common/unicode.h"
#include "kuvo-common/unicode_case.h"

namespace kuvocore::apps {
namespace {

// Looked for anywhere in the lowercased path, not only at its start, so /usr/lib/foo/bar and
// /opt/foo/lib/bar both count as system programs. New items must be lower case and should keep
// both slashes; without the closing one, "/lib" would also match a folder such as /library.
constexpr std::array<std::string_view, 4> kSystemLibraryDirs = {"/usr/lib/", "/usr/libexec/", "/lib/",
                                                                "/lib64/"};

// Compared with the whole lowercased file name, so an entry with a capital would never match, and
// "gvfsd" does not cover "gvfsd-fuse". Keep the array size in step with the list: too small a size
// fails to compile, while too large a one silently leaves empty names at the end.
constexpr std::array<std::string_view, 68> kSystemProcesses = {"xorg",
                                                               "xwayland",
                                                               "x11",
                                                               "systemd",
                                                               "dbus-daemon",
                                                               "dbus-broker",
                                                               "dbus-broker-launch",
                                                               "pulseaudio",
                                                               "pipewire",
                                                               "pipewire-pulse",
                                                               "wireplumber",
                                                               "networkmanager",
                                                               "nm-applet",
                                                               "wpa_supplicant",
                                                               "polkitd",
                                                               "upowerd",
                                                               "accounts-daemon",
                                                               "colord",
                                                               "udisksd",
                                                               "packagekitd",
                                                               "modemmanager",
                                                               "bluetoothd",
                                                               "blueman-applet",
                                                               "blueman-tray",
                                                               "at-spi-bus-launcher",
                                                               "at-spi2-registryd",
                                                               "gnome-keyring-daemon",
                                                               "ssh-agent",
                                                               "gpg-agent",
                                                               "dirmngr",
                                                               "tracker-miner-fs",
                                                               "tracker-extract",
                                                               "tracker-store",
                                                               "xdg-desktop-portal",
                                                               "xdg-desktop-portal-gtk",
                                                               "xdg-permission-store",
                                                               "xdg-document-portal",
                                                               "speech-dispatcher",
                                                               "avahi-daemon",
                                                               "cupsd",
                                                               "cron",
                                                               "cinnamon",
                                                               "cinnamon-session",
                                                               "cinnamon-launcher",
                                                               "cinnamon-settings-daemon",
                                                               "csd-media-keys",
                                                               "csd-power",
                                                               "nemo-desktop",
                                                               "muffin",
                                                               "gnome-shell",
                                                               "gsd-media-keys",
                                                               "gvfsd",
                                                               "gvfs-udisks2-volume-monitor",
                                                               "gvfs-gphoto2-volume-monitor",
                                                               "gvfs-mtp-volume-monitor",
                                                               "gvfs-afc-volume-monitor",
                                                               "gvfs-goa-volume-monitor",
                                                               "ibus-daemon",
                                                               "ibus-engine-simple",
                                                               "ibus-extension-gtk3",
                                                               "ibus-x11",
                                                               "snapd",
                                                               "irqbalance",
                                                               "thermald",
                                                               "geoclue",
                                                               "boltd",
                                                               "rsyslogd",
                                                               "unattended-upgrade-shutdown"};

// Case-sensitive pieces of a mapped file's path. The leading slash ties the match to the start of
// a file name, and the open end lets versions through: "/libgtk-3" matches /usr/lib/libgtk-3.so.0.
// An empty item would match each line and make any readable process look graphical.
constexpr std::array<std::string_view, 7> kGuiLibraries = {
    "/libX11.so", "/libwayland-client.so", "/libgtk-3", "/libgtk-4", "/libgdk-3", "/libQt5Gui", "/libQt6Gui"};

// Linux adds this to the target of /proc/<pid>/exe once the running file has been unlinked, for
// example by a package update. Such a path no longer names a file that could be started.
constexpr std::string_view kDeleted = " (deleted)";

// Both tests work on one lowercased copy, so /usr/bin/Xorg is found as "xorg". The folder test
// runs first and settles the matter whatever the file is called; the name list then catches
// services installed in ordinary program folders such as /usr/bin.
bool is_system_program(const std::string& exe) {
  const std::string lower = kuvo_common::to_lower_unicode(exe);
  if (std::ranges::any_of(kSystemLibraryDirs, [&](std::string_view dir) { return lower.contains(dir); }))
    return true;
  return std::ranges::find(kSystemProcesses, plan::file_name_of(lower)) != kSystemProcesses.end();
}

// Whether a line of the memory map names a GUI library before a read error or a line
// that is not UTF-8 ends the reading.
bool maps_gui_library(const std::filesystem::path& maps) {
  std::ifstream in(maps);
  // The process may have ended since it was listed, or may belong to another user whose map is
  // closed to us; either way it counts as not graphical.
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (!kuvo_common::is_valid_utf8(line)) return false;
    // The first hit ends the reading, so a graphical program's map is rarely read to its end,
    // while a program without these libraries costs the whole file.
    if (std::ranges::any_of(kGuiLibraries, [&](std::string_view lib) { return line.contains(lib); }))
      return true;
  }
  return false;
}

}  // namespace

// Takes the root as a parameter so that it can run over a prepared tree as well as the real /proc.
// An unusable process is skipped by itself and never ends the loop.
std::vector<AppEntry> scan_running_apps(const std::filesystem::path& proc_root, std::uint32_t own_pid) {
  std::vector<AppEntry> found;
  for (auto& process : process_executables(proc_root, own_pid)) {
    if (process.exe.empty() || process.exe.ends_with(kDeleted) || is_system_program(process.exe)) continue;
    // A copy and not a view, because the path it comes from is moved into the entry below.
    const std::string name(plan::file_name_of(process.exe));
    if (kuvo_catalogue::is_helper_entry_name(name)) continue;
    // Kept last because it opens and reads a file per process; the checks above need only the path
    // already in hand.
    if (!maps_gui_library(proc_root / std::to_string(process.pid) / "maps")) continue;
    found.push_back({.name = name, .exe_path = std::move(process.exe), .icon = {}});
  }
  return found;
}

std::vector<AppEntry> scan_running_apps() {
  return scan_running_apps("/proc", static_cast<std::uint32_t>(::getpid()));
}

}  // namespace kuvocore::apps
