/*
 * Finds an application's icon file and returns it as text that can be embedded directly. The
 * search builds candidate paths in a fixed order and returns the first that loads, so an
 * unreadable, empty or oversized file just passes the turn to the next candidate. Beside it, a
 * locked process-wide map links executables to icon names: the desktop entry scan writes it, and
 * the icon lookup reads it later.
 */
#include "core/src/apps/icons.h"

#include <array>
#include <span>

#include <fmt/format.h>

#include "core/src/apps/bounded_file.h"
#include "core/src/apps/search_dirs.h"
#include "kuvo-common/base64.h"
#include "kuvo-common/unicode_case.h"

namespace kuvocore::apps {
namespace {

// The order is the preference, not a sorted list: 128x128 is tried first, and 256x256 only after
// 48x48.
constexpr std::array<std::string_view, 7> kSizes = {"128x128", "96x96",   "64x64", "48x48",
                                                    "256x256", "192x192", "32x32"};
constexpr std::array<std::string_view, 2> kExtensions = {"png", "svg"};

}  // namespace

std::optional<std::string> icon_data_url(const std::filesystem::path& path) {
  const auto file = read_regular_file(path, kMaxIconBytes);
  // A file over the limit comes back cut short with whole unset; it is refused, as a truncated
  // image would be useless.
  if (!file || !file->whole || file->bytes.empty()) return std::nullopt;
  const std::string& bytes = file->bytes;
  const std::string_view type = path.extension() == ".svg" ? "image/svg+xml" : "image/png";
  const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return fmt::format("data:{};base64,{}", type, kuvo_common::encode_base64(view));
}

IconRoots process_icon_roots() { return {.bases = icon_dirs(), .pixmaps = kPixmapsDir}; }

std::string find_icon(const std::string& icon_name, const IconRoots& roots) {
  if (icon_name.empty()) return {};
  // An absolute path gets no second chance in the theme folders: if it fails to load, the result
  // is empty.
  if (icon_name.starts_with('/')) return icon_data_url(icon_name).value_or("");
  // The extension is appended to the unchanged value: "app.png" is only found by path.
  for (const auto& base : roots.bases) {
    const auto hicolor = base / "hicolor";
    for (const auto size : kSizes) {
      for (const auto extension : kExtensions) {
        // Up to 14 files (7 sizes, 2 extensions) are tried per base before its scalable folder. A
        // small icon in an earlier base therefore beats a larger one in a later base.
        if (auto url = icon_data_url(hicolor / size / "apps" / fmt::format("{}.{}", icon_name, extension)))
          return *url;
      }
    }
    if (auto url = icon_data_url(hicolor / "scalable" / "apps" / (icon_name + ".svg"))) return *url;
  }
  for (const auto extension : kExtensions) {
    if (auto url = icon_data_url(roots.pixmaps / fmt::format("{}.{}", icon_name, extension))) return *url;
  }
  return {};
}

void IconNames::record(const std::string& exe_path, const std::string& icon_name) {
  const std::lock_guard hold(lock_);
  // The key is folded the same way here and in find(); changing one alone would make lookups miss.
  names_.insert_or_assign(kuvo_common::to_lower_unicode(exe_path), icon_name);
}

std::optional<std::string> IconNames::find(const std::string& exe_path) const {
  const std::lock_guard hold(lock_);
  const auto found = names_.find(kuvo_common::to_lower_unicode(exe_path));
  if (found == names_.end()) return std::nullopt;
  // Returns a copy, so the caller holds nothing inside the map once the lock is released.
  return found->second;
}

IconNames& icon_names() {
  static auto* names = new IconNames();  // lives as long as the process: scans may still run at exit
  return *names;
}

}  // namespace kuvocore::apps
