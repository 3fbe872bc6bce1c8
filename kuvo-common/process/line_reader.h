#pragma once
// Lines from a child's output pipe, as the engine writes them to the service.
#include <optional>
#include <string>

#include "kuvo-common/process/fd.h"

namespace kuvo_common {

class LineReader {
 public:
  explicit LineReader(Fd fd) : fd_(std::move(fd)) {}

  // The next line without its line feed and a carriage return just before it; a last
  // line without a line feed counts too. Nothing once the pipe has ended, failed or
  // carried a line that is not UTF-8; the pipe is then closed and stays so. Blocks.
  std::optional<std::string> next_line();

 private:
  std::optional<std::string> finish();
  std::optional<std::string> checked(std::string line);

  Fd fd_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
};

}  // namespace kuvo_common
