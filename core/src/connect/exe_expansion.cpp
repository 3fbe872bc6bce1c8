/*
 * Widens a route plan so that its rules also match the files the system really executes.
 * expand_executables works from the disk: it resolves links and looks inside launcher scripts for
 * the program they exec. add_running_copies works from the process folder and compares file names
 * with those already in the plan. Both hand what they find to add_exe_to_matcher, which drops
 * duplicates, and a path that cannot be resolved or read is passed over without an error.
 */
#include "core/src/connect/exe_expansion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/src/connect/path_text.h"
#include "core/src/plan/path_names.h"
#include "core/src/process/proc_entries.h"
#include "kuvo-common/unicode.h"
#include "kuvo-common/unicode_case.h"

namespace kuvocore::connect {

namespace {

constexpr std::size_t kScriptHead = 4096;
constexpr std::string_view kShebang = "#!";
constexpr std::string_view kExecPrefix = "exec ";
constexpr std::string_view kDeletedMark = " (deleted)";

std::optional<std::string> canonical_path(const std::string& path) {
  // realpath allocates the result when given no buffer, so the pointer is owned here and released
  // with free. A missing file gives null and so no path.
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// One read of at most kScriptHead bytes of a regular file. Opened without blocking, so
// that opening a FIFO with no writer returns at once; anything but a regular file is
// then left unread.
std::optional<std::string> read_head(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> head;
  struct stat info {};
  // The type is asked of the open descriptor, not of the path, so the file checked is the very
  // file that is read.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    std::string bytes(kScriptHead, '\0');
    ssize_t got = 0;
    do {
      got = ::read(fd, bytes.data(), bytes.size());
    } while (got < 0 && errno == EINTR);
    if (got >= 0) {
      // Cuts the buffer to the bytes received; otherwise a short script would end in a run of zero
      // bytes.
      bytes.resize(static_cast<std::size_t>(got));
      head = std::move(bytes);
    }
  }
  ::close(fd);
  return head;
}

// Takes a line that starts with kExecPrefix. For `exec LANG=C "/opt/app/run" "$@"` the word LANG=C
// is skipped, the quotes come off the next word and /opt/app/run is returned.
std::optional<std::string> exec_line_target(std::string_view line) {
  const std::vector<std::string_view> words =
      kuvo_common::split_unicode_space(line.substr(kExecPrefix.size()));
  for (std::string_view word : words) {
    if (word.starts_with('-') || word.find('=') != std::string_view::npos) continue;
    while (!word.empty() && (word.front() == '"' || word.front() == '\'')) word.remove_prefix(1);
    while (!word.empty() && (word.back() == '"' || word.back() == '\'')) word.remove_suffix(1);
    if (word.starts_with('/')) return std::string(word);
    // The first word that is neither flag nor assignment decides: `exec python3 /opt/app/main.py`
    // names no absolute program, and the later path is not considered.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> exec_target(std::string_view script) {
  if (!script.starts_with(kShebang)) return std::nullopt;
  const std::string text = kuvo_common::utf8_lossy(script.substr(0, kScriptHead));
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = kuvo_common::trim_unicode_space(rest.substr(0, end));
    // The last line may lack a newline; `end` is then npos, the line takes all that is left and an
    // empty rest stops the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with(kExecPrefix)) continue;
    // An exec line without a usable target does not end the search, so a later one can still
    // supply it.
    if (auto target = exec_line_target(line)) return target;
  }
  return std::nullopt;
}

void expand_executables(RoutePlan& plan, std::optional<std::string_view> home) {
  // A copy, because add_exe_to_matcher appends to plan.process_paths. Looping over the list itself
  // could invalidate the iterators, and would also expand the paths just added.
  const std::vector<std::string> ruled = plan.process_paths;
  for (const std::string& path : ruled) {
    if (const auto canonical = canonical_path(path)) add_exe_to_matcher(plan, *canonical, home);
    const auto head = read_head(path);
    if (!head) continue;
    if (const auto target = exec_target(*head)) add_exe_to_matcher(plan, *target, home);
  }
}

void add_running_copies(RoutePlan& plan, const std::filesystem::path& proc_root, pid_t own_pid,
                        std::optional<std::string_view> home) {
  // Collected before the scan, for the same reason: the scan below adds to both lists the names
  // come from.
  std::vector<std::string> names;
  for (const std::string& path : plan.process_paths) {
    names.push_back(kuvo_common::to_lower_unicode(plan::file_name_of(path)));
  }
  for (const std::string& name : plan.process_names) names.push_back(kuvo_common::to_lower_unicode(name));
  if (names.empty()) return;
  std::error_code error;
  // The error-code form does not throw, so an unreadable root leaves the plan as it was.
  std::filesystem::directory_iterator entries(proc_root, error);
  if (error) return;
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (error) return;
    const auto pid = process_id(entries->path().filename().native());
    if (!pid || static_cast<pid_t>(*pid) == own_pid) continue;
    const auto target = link_text(entries->path() / "exe");
    // Linux appends this mark to the link text once the executable has been removed, so the text
    // no longer names a file to route.
    if (!target || target->ends_with(kDeletedMark)) continue;
    const std::string name = kuvo_common::to_lower_unicode(plan::file_name_of(*target));
    if (std::ranges::find(names, name) != names.end()) add_exe_to_matcher(plan, *target, home);
  }
}

}  // namespace kuvocore::connect
