#pragma once
// Reading files that the scans find by name in folders anyone may write to: regular
// files only, opened without blocking (a FIFO must not stall a scan), and never more
// than a limit (a device must not fill the memory).
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace kuvocore::apps {

struct FilePrefix {
  std::string bytes;  // at most the limit
  bool whole = true;  // false when the file holds more than the limit
};

// Nothing when the file cannot be opened, is not a regular file or a read fails.
std::optional<FilePrefix> read_regular_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace kuvocore::apps
