#pragma once
// The heap trim the control loop runs every 30 s: what the allocator holds free goes
// back to the system once it reaches 8 MiB.
#include <cstddef>
#include <functional>

namespace kuvoengine {

inline constexpr std::size_t kTrimThreshold = 8u << 20;

// The bytes the allocator holds free (mallinfo2's fordblks).
std::size_t malloc_free_bytes();

// Trims the heap and logs at debug level "память: отдано системе до {} МБ свободного"
// (whole MiB) when `free_bytes` says at least kTrimThreshold are free; else does
// nothing. Whether it trimmed.
bool trim_heap(const std::function<std::size_t()>& free_bytes = malloc_free_bytes);

}  // namespace kuvoengine
