#include "src/core/files/write_file_atomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <mutex>

#include "src/core/files/write_all.h"
#include "src/core/paths/client_paths.h"

namespace kuvo_client {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Closes a descriptor on every path out.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the close's own error (a delayed write error shows here).
  std::expected<void, std::error_code> close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return std::unexpected(last_error());
    return {};
  }

 private:
  int fd_;
};

std::expected<void, std::error_code> write_flushed(const std::filesystem::path& path,
                                                   std::string_view bytes) {
  Descriptor file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode));
  if (file.get() < 0) return std::unexpected(last_error());
  // A temporary file left by an older run keeps its mode through O_CREAT.
  if (::fchmod(file.get(), kPrivateFileMode) != 0) return std::unexpected(last_error());
  if (auto written = write_all(file.get(), bytes); !written) return written;
  if (::fsync(file.get()) != 0) return std::unexpected(last_error());
  return file.close();
}

void flush_folder(const std::filesystem::path& folder) {
  Descriptor dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

// Writers of the same path take turns (backend.json is written from request threads);
// a few stripes keep this bounded whatever paths come.
std::mutex& path_lock(const std::filesystem::path& path) {
  static std::array<std::mutex, 16> locks;
  return locks[std::hash<std::string>{}(path.native()) % locks.size()];
}

}  // namespace

std::expected<void, std::error_code> make_private_folders(const std::filesystem::path& folder) {
  std::filesystem::path made;
  for (const auto& part : folder) {
    made /= part;
    if (::mkdir(made.c_str(), kPrivateFolderMode) == 0 || errno == EEXIST) continue;
    return std::unexpected(last_error());
  }
  return {};
}

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path,
                                                       std::string_view bytes) {
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty()) {
    if (auto made = make_private_folders(folder); !made) return made;
  }
  const std::filesystem::path temporary = with_extension(path, "tmp");
  std::lock_guard turn(path_lock(path));
  if (auto written = write_flushed(temporary, bytes); !written) {
    ::unlink(temporary.c_str());
    return written;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::error_code error = last_error();
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  }
  flush_folder(folder);
  return {};
}

}  // namespace kuvo_client
