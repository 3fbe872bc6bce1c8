#include "core/src/files/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace kuvocore {
namespace {

using kuvo_common::IoError;

constexpr mode_t kOwnerOnly = 0600;
constexpr std::string_view kTempSuffix = ".tmp";

std::unexpected<IoError> last_error() { return std::unexpected(IoError::from_errno(errno)); }

template <typename Call>
int retry_interrupted(Call call) {
  int result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result; the destructor then has nothing to do.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return std::unexpected(IoError::of_kind(kuvo_common::IoErrorKind::WriteZero));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The temporary file: written, given its final mode and closed. On failure it stays.
std::expected<void, IoError> write_temporary(const std::string& path, std::string_view bytes, mode_t mode) {
  Fd fd(retry_interrupted(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kOwnerOnly); }));
  if (fd.get() < 0) return last_error();
  // A stale file keeps its old mode through O_TRUNC; nobody else reads it half-written.
  if (retry_interrupted([&] { return ::fchmod(fd.get(), kOwnerOnly); }) < 0) return last_error();
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  // fchmod is not subject to the umask: the finished file gets exactly `mode`.
  if (retry_interrupted([&] { return ::fchmod(fd.get(), mode); }) < 0) return last_error();
  if (fd.close() < 0) return last_error();
  return {};
}

}  // namespace

std::expected<void, IoError> write_atomically(const std::filesystem::path& target, std::string_view bytes,
                                              mode_t mode) {
  if (const auto parent = target.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  }
  const std::string temporary = target.native() + std::string(kTempSuffix);
  if (auto written = write_temporary(temporary, bytes, mode); !written) return written;
  if (::rename(temporary.c_str(), target.c_str()) < 0) {
    const int rename_error = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(IoError::from_errno(rename_error));
  }
  return {};
}

}  // namespace kuvocore
