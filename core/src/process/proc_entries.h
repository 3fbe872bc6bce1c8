#pragma once
// The process folders of /proc (or a look-alike tests build): process ids as /proc
// names them, link targets as text, and every process with its executable.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kuvocore {

// A decimal process id as /proc names it: unsigned 32-bit, a leading '+' accepted,
// anything else rejected.
std::optional<std::uint32_t> process_id(std::string_view name);

// A link's target as text, invalid UTF-8 replaced; nothing when it cannot be read.
std::optional<std::string> link_text(const std::filesystem::path& link);

struct ProcessExecutable {
  std::uint32_t pid = 0;
  std::string exe;  // the target of /proc/{pid}/exe, as text
};

// Every process under `proc_root` but `own_pid` whose executable link can be read; an
// unreadable root gives none.
std::vector<ProcessExecutable> process_executables(const std::filesystem::path& proc_root,
                                                   std::uint32_t own_pid);

}  // namespace kuvocore
