/*
 * Lists running processes with their executables by reading a proc-style directory. Entry names
 * that parse as process ids are kept, the caller's own id is skipped, and each remaining `exe`
 * link is resolved to text.
 */
#include "core/src/process/proc_entries.h"

#include <unistd.h>
#include <climits>

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>

#include "kuvo-common/unicode_case.h"

namespace kuvocore {

std::optional<std::uint32_t> process_id(std::string_view name) {
  // from_chars takes no plus sign, so one is removed here: "+12" gives 12, "++12" nothing.
  if (name.starts_with('+')) name.remove_prefix(1);
  if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // Digits alone can still overflow: 4294967296 does not fit in 32 bits and gives nothing.
  if (error != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return pid;
}

std::optional<std::string> link_text(const std::filesystem::path& link) {
  std::array<char, PATH_MAX + 1> buffer{};
  const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (length <= 0) return std::nullopt;
  // readlink adds no terminating zero, so the length must come from its result.
  return kuvo_common::utf8_lossy(std::string_view(buffer.data(), static_cast<std::size_t>(length)));
}

std::vector<ProcessExecutable> process_executables(const std::filesystem::path& proc_root,
                                                   std::uint32_t own_pid) {
  std::vector<ProcessExecutable> found;
  std::error_code error;
  std::filesystem::directory_iterator entries(proc_root, error);
  if (error) return found;
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (error) break;
    const auto pid = process_id(entries->path().filename().native());
    if (!pid || *pid == own_pid) continue;
    // A process whose link cannot be read, such as one that has just exited, is left out without
    // failing the list.
    if (auto exe = link_text(entries->path() / "exe")) found.push_back({*pid, std::move(*exe)});
  }
  return found;
}

}  // namespace kuvocore
