#include "core/src/apps/icons.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <span>

#include <fmt/format.h>

#include "core/src/apps/search_dirs.h"
#include "kuvo-common/base64.h"
#include "kuvo-common/unicode_case.h"

namespace kuvocore::apps {
namespace {

constexpr std::array<std::string_view, 7> kSizes = {"128x128", "96x96",   "64x64", "48x48",
                                                    "256x256", "192x192", "32x32"};
constexpr std::array<std::string_view, 2> kExtensions = {"png", "svg"};

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The file's bytes, when it is a regular file of 1 to kMaxIconBytes bytes.
std::optional<std::string> read_icon_file(const std::filesystem::path& path) {
  const FdCloser file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) return std::nullopt;
  struct stat status {};
  if (::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  if (status.st_size <= 0 || static_cast<std::size_t>(status.st_size) > kMaxIconBytes) return std::nullopt;
  // One byte of room past the limit shows a file that grew since fstat.
  std::string bytes(kMaxIconBytes + 1, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(file.fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled == 0 || filled > kMaxIconBytes) return std::nullopt;
  bytes.resize(filled);
  return bytes;
}

}  // namespace

std::optional<std::string> icon_data_url(const std::filesystem::path& path) {
  const auto bytes = read_icon_file(path);
  if (!bytes) return std::nullopt;
  const std::string_view type = path.extension() == ".svg" ? "image/svg+xml" : "image/png";
  const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes->data()),
                                           bytes->size());
  return fmt::format("data:{};base64,{}", type, kuvo_common::encode_base64(view));
}

IconRoots process_icon_roots() { return {.bases = icon_dirs(), .pixmaps = kPixmapsDir}; }

std::string find_icon(const std::string& icon_name, const IconRoots& roots) {
  if (icon_name.empty()) return {};
  if (icon_name.starts_with('/')) return icon_data_url(icon_name).value_or("");
  // The extension is appended to the unchanged value: "app.png" is only found by path.
  for (const auto& base : roots.bases) {
    const auto hicolor = base / "hicolor";
    for (const auto size : kSizes) {
      for (const auto extension : kExtensions) {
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
  names_.insert_or_assign(kuvo_common::to_lower_unicode(exe_path), icon_name);
}

std::optional<std::string> IconNames::find(const std::string& exe_path) const {
  const std::lock_guard hold(lock_);
  const auto found = names_.find(kuvo_common::to_lower_unicode(exe_path));
  if (found == names_.end()) return std::nullopt;
  return found->second;
}

IconNames& icon_names() {
  static auto* names = new IconNames();  // lives as long as the process: scans may still run at exit
  return *names;
}

}  // namespace kuvocore::apps
