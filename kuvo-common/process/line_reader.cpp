/*
 * Cuts a byte stream into lines: next_line() appends chunks to buffer_ until it holds a line feed,
 * and checked() then trims and validates the line. Every kind of end goes through finish(), whose
 * closed descriptor makes later calls return nothing.
 */
#include "kuvo-common/process/line_reader.h"

#include <unistd.h>

#include <cerrno>

#include "kuvo-common/unicode.h"

namespace kuvo_common {
namespace {

constexpr std::size_t kReadChunk = 8192;

}  // namespace

std::optional<std::string> LineReader::finish() {
  fd_.reset();
  buffer_.clear();
  scanned_ = 0;
  return std::nullopt;
}

std::optional<std::string> LineReader::checked(std::string line) {
  if (line.ends_with('\r')) line.pop_back();
  if (!is_valid_utf8(line)) return finish();
  return line;
}

std::optional<std::string> LineReader::next_line() {
  while (fd_.valid()) {
    if (const auto feed = buffer_.find('\n', scanned_); feed != std::string::npos) {
      std::string line = buffer_.substr(0, feed);
      buffer_.erase(0, feed + 1);
      scanned_ = 0;
      return checked(std::move(line));
    }
    // The next search starts behind these bytes, so a long line is not searched again from its
    // start with each chunk.
    scanned_ = buffer_.size();
    char chunk[kReadChunk];
    const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (n == 0 && buffer_.empty())) return finish();
    if (n == 0) {
      // A last line without a line feed.
      std::string line = std::move(buffer_);
      finish();
      return checked(std::move(line));
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

}  // namespace kuvo_common
