/*
 * Reads the process's own memory and thread figures from /proc, with 0 standing for a figure that
 * could not be read. The text parsing is kept apart from the file access, so it can be tested on
 * plain strings.
 */
#include "core/src/rpc/process_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace kuvocore {

std::uint64_t resident_bytes_from_statm(std::string_view statm, std::uint64_t page_size) {
  std::istringstream fields{std::string(statm)};
  std::string field;
  // The second read overwrites the first, leaving the resident page count in the field.
  if (!(fields >> field) || !(fields >> field)) return 0;
  std::string_view digits = field;
  // from_chars takes no plus sign, so one is removed here; "++7" still fails because "+7" remains.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t pages = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pages);
  // The end check refuses "7x", where parsing stops after the 7; a number beyond 64 bits sets the
  // error instead.
  if (error != std::errc{} || end != digits.data() + digits.size() || digits.empty()) return 0;
  return pages * page_size;
}

std::uint64_t own_resident_bytes() {
  std::ifstream file("/proc/self/statm");
  if (!file) return 0;
  std::ostringstream text;
  text << file.rdbuf();
  const long page_size = ::sysconf(_SC_PAGESIZE);
  // A failed sysconf gives -1, which becomes a page size of 0 and so a result of 0.
  return resident_bytes_from_statm(text.str(), page_size > 0 ? static_cast<std::uint64_t>(page_size) : 0);
}

std::uint64_t own_thread_count() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(tasks)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
  }
  ::closedir(tasks);
  return count;
}

}  // namespace kuvocore
