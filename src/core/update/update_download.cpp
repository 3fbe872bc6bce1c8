/*
 * Asks for the current release again just before downloading, fetches its file into the cache's
 * update folder and puts the signed manifest and its signature beside it. The release offered
 * earlier is used only when the new request fails.
 */
#include "src/core/update/update_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "src/core/files/write_all.h"
#include "src/core/update/release_download.h"
#include "src/core/update/update_client_texts.h"

namespace kuvo_client {
namespace {

// Appends to the file name without a separator and keeps the extension: kuvo.deb becomes
// kuvo.deb.manifest.json.
std::filesystem::path with_suffix(std::filesystem::path path, std::string_view suffix) {
  path += std::string(suffix);
  return path;
}

std::expected<void, std::string> write_private(const std::filesystem::path& path, std::string_view bytes) {
  // O_NOFOLLOW makes open fail if the last path component is a symbolic link. Mode 0600 applies
  // only when the file is created; an existing file is emptied and keeps its mode.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  const bool ok = write_all(fd, bytes).has_value();
  ::close(fd);
  if (!ok) return std::unexpected(std::string("не удалось записать ") + path.string());
  return {};
}

}  // namespace

std::filesystem::path manifest_beside(const std::filesystem::path& package) {
  return with_suffix(package, ".manifest.json");
}
std::filesystem::path signature_beside(const std::filesystem::path& package) {
  return with_suffix(package, ".manifest.sig");
}

std::expected<std::filesystem::path, std::string> download_update(FetchedRelease offered,
                                                                  const ApiClient& api,
                                                                  const std::filesystem::path& cache) {
  auto now = fetch_release(api, current_install_kind());
  // Three outcomes: a successful answer without a release stops the update, a release replaces the
  // offered one, and an error falls back to the offered one.
  if (now && !*now) return std::unexpected(std::string(update_texts::kNothingNewer));
  FetchedRelease release = now ? std::move(**now) : std::move(offered);
  auto folder = prepare_update_folder(cache);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto file = download_release_file(release.release, *folder);
  if (!file) return file;
  // Reached only after the package passed its length and digest checks. If either write fails the
  // caller gets the error, though the package stays in the folder.
  if (auto written = write_private(manifest_beside(*file), release.manifest); !written)
    return std::unexpected(std::move(written.error()));
  if (auto written = write_private(signature_beside(*file), release.signature); !written)
    return std::unexpected(std::move(written.error()));
  return file;
}

}  // namespace kuvo_client
