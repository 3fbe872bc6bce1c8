#include "core/src/apps/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kuvo-common/process/fd.h"

namespace kuvocore::apps {

std::optional<FilePrefix> read_regular_file(const std::filesystem::path& path, std::size_t limit) {
  const kuvo_common::Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file) return std::nullopt;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  // One byte of room past the limit tells a longer file, also one that grew since fstat.
  std::string bytes(limit + 1, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  const bool whole = filled <= limit;
  bytes.resize(whole ? filled : limit);
  return FilePrefix{std::move(bytes), whole};
}

}  // namespace kuvocore::apps
