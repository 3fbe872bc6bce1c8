/*
 * Copies a package and its two companion files into a newly made folder, all or nothing.
 * copy_into_private_folder makes the folder and works out the names, and copy_private moves the
 * bytes of one file at a time. On success the folder belongs to the caller, who must delete it; on
 * failure it is removed here.
 */
#include "src/update/installer/private_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kuvo_update {
namespace {

std::string os_error(std::string_view what, const std::filesystem::path& path) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(errno));
}

std::expected<void, std::string> copy_private(const std::filesystem::path& from,
                                              const std::filesystem::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return std::unexpected(os_error("не открыть", from));
  // Asks about the open descriptor, not the path, so the answer holds for the very file that is
  // read below even if the path is swapped meanwhile.
  struct stat info {};
  if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(in);
    return std::unexpected(fmt::format("не обычный файл: {}", from.string()));
  }
  // O_EXCL fails if the name already exists, so nothing already there is overwritten or written
  // through.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    return std::unexpected(os_error("не создать", to));
  }
  char buffer[64 * 1024];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    // write may take fewer bytes than offered. If 4096 of 65536 are taken, the next turn offers
    // the remaining 61440 from that position.
    for (ssize_t done = 0; done < n && ok;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0)
        ok = false;
      else
        done += w;
    }
    if (!ok) break;
  }
  ::close(in);
  // Some file systems report a failed write only at close, so its result counts as part of the
  // copy.
  if (::close(out) != 0) ok = false;
  if (!ok) return std::unexpected(os_error("не скопировать", from));
  return {};
}

}  // namespace

std::expected<PrivateCopy, std::string> copy_into_private_folder(const std::filesystem::path& package,
                                                                 const std::filesystem::path& base) {
  // mkdtemp replaces the six X's in place, so the string must be writable, and it holds the real
  // folder name afterwards.
  std::string pattern = (base / "kuvo-update-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return std::unexpected(os_error("не создать папку в", base));
  PrivateCopy copy{.folder = pattern, .package = {}, .manifest = {}, .signature = {}};
  const auto name = package.filename();
  copy.package = copy.folder / name;
  copy.manifest = copy.folder / (name.string() + ".manifest.json");
  copy.signature = copy.folder / (name.string() + ".manifest.sig");
  // The companions are found by adding a suffix to the full package path: app.deb needs
  // app.deb.manifest.json and app.deb.manifest.sig beside it.
  const std::pair<std::filesystem::path, std::filesystem::path> files[] = {
      {package, copy.package},
      {std::filesystem::path(package.string() + ".manifest.json"), copy.manifest},
      {std::filesystem::path(package.string() + ".manifest.sig"), copy.signature},
  };
  for (const auto& [from, to] : files) {
    if (auto copied = copy_private(from, to); !copied) {
      std::error_code ignored;
      std::filesystem::remove_all(copy.folder, ignored);
      return std::unexpected(std::move(copied.error()));
    }
  }
  return copy;
}

}  // namespace kuvo_update
