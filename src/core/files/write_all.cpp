/*
 * Repeats ::write on the unwritten rest until nothing is left; on an error the bytes already
 * written stay written.
 */
#include "src/core/files/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace kuvo_client {

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    // After 3 of 10 bytes, the next round offers the other 7.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace kuvo_client
