#include "core/src/apps/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kuvo-common/process/fd.h"

namespace kuvocore::apps {

std::optional<FilePrefix> read_regular_file(const std::filesystem::path& path, std::size_t limit) {
  const kuvo_common::Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file) return std::nullopt;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  // Room for the size fstat saw, plus one byte that tells a file that grew since; a
  // grown file gets room up to one byte past the limit, which tells a longer file.
  const auto seen = static_cast<std::size_t>(std::max<off_t>(status.st_size, 0));
  std::string bytes(std::min(seen, limit) + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (bytes.size() > limit) break;
      bytes.resize(limit + 1);
    }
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
