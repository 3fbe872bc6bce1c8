#include "kuvo-common/process/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kuvo_common {
namespace {

// The lowest descriptor a pipe end may take: 0, 1 and 2 are the standard streams.
constexpr int kFirstFreeFd = 3;

// Moves `fd` to a close-on-exec descriptor of at least kFirstFreeFd when it is below.
std::expected<Fd, IoError> above_standard(int fd) {
  Fd owned(fd);
  if (fd >= kFirstFreeFd) return owned;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstFreeFd);
  if (moved < 0) return std::unexpected(IoError::from_errno(errno));
  return Fd(moved);
}

}  // namespace

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<Pipe, IoError> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) < 0) return std::unexpected(IoError::from_errno(errno));
  auto read_end = above_standard(ends[0]);
  auto write_end = above_standard(ends[1]);
  if (!read_end) return std::unexpected(read_end.error());
  if (!write_end) return std::unexpected(write_end.error());
  return Pipe{std::move(*read_end), std::move(*write_end)};
}

}  // namespace kuvo_common
