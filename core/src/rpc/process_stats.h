#pragma once
// The service's own memory and thread figures, from /proc.
#include <cstdint>
#include <string_view>

namespace kuvocore {

// The resident bytes that a /proc/<pid>/statm text names: its second field (pages,
// unsigned decimal, a leading plus allowed) times the page size; 0 when unreadable.
std::uint64_t resident_bytes_from_statm(std::string_view statm, std::uint64_t page_size);

std::uint64_t own_resident_bytes();
// Entries of /proc/self/task; 0 when it cannot be listed.
std::uint64_t own_thread_count();

}  // namespace kuvocore
