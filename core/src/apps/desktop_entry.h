#pragma once
// Desktop entry files of the freedesktop menu: the keys of the main group that decide
// whether an application is offered, and the command its Exec line starts.
#include <optional>
#include <string>
#include <string_view>

namespace kuvocore::apps {

struct DesktopEntry {
  std::string name;
  std::string exec;
  std::string icon;
  std::string try_exec;
  bool application = false;  // Type is exactly "Application"
  bool hidden = false;
  bool no_display = false;
  bool settings = false;  // Categories has a part "Settings"
};

// Reads the main group from `text` (the whole file, or what could be read of it).
DesktopEntry parse_desktop_entry(std::string_view text);

// Whether the entry is offered, before its command is looked at: an application, shown,
// not a settings panel or a helper, with a name and a command (TryExec is the caller's).
bool is_offered(const DesktopEntry& entry);

// The first piece of Exec that is not a field code, with double quotes removed from its
// ends; nothing when there is none.
std::optional<std::string> exec_command(std::string_view exec);

}  // namespace kuvocore::apps
