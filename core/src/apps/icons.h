#pragma once
// Application icons as data: URLs, found through the icon-theme folders by the Icon
// value that an application's desktop entry names.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kuvocore::apps {

// Icon files larger than this are not offered: an icon is small, and a device or a huge
// file must not stall a scan or fill the memory.
inline constexpr std::size_t kMaxIconBytes = 1024 * 1024;

// The file as "data:{type};base64,{bytes}"; type image/svg+xml for the extension "svg"
// exactly, image/png otherwise. Nothing for anything but a readable, non-empty regular
// file of at most kMaxIconBytes (opened without blocking, so a FIFO does not stall).
std::optional<std::string> icon_data_url(const std::filesystem::path& path);

// Where the lookup searches: the icon base folders and the pixmaps folder.
struct IconRoots {
  std::vector<std::filesystem::path> bases;
  std::filesystem::path pixmaps;
};

IconRoots process_icon_roots();

// The icon for an Icon value: an absolute file, else the hicolor theme of each base in
// size order, then the pixmaps folder. Empty when none is found.
std::string find_icon(const std::string& icon_name, const IconRoots& roots);

// Lower-cased executable path → the Icon value of the desktop entry that named it (the
// entry read last wins); process-wide.
class IconNames {
 public:
  void record(const std::string& exe_path, const std::string& icon_name);
  std::optional<std::string> find(const std::string& exe_path) const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::string> names_;
};

IconNames& icon_names();

}  // namespace kuvocore::apps
