/*
 * Returns unused allocator memory to the system, but only when the supplied counter reports enough
 * of it.
 */
#include "kuvo-engine/heap_trim.h"

#include <malloc.h>

#include "kuvo-common/log.h"

namespace kuvoengine {

namespace {
constexpr kuvo_common::Logger kHeapTrimLog{"kuvoengine"};
}

std::size_t malloc_free_bytes() { return ::mallinfo2().fordblks; }

bool trim_heap(const std::function<std::size_t()>& free_bytes) {
  const std::size_t free = free_bytes();
  // Exactly 8388608 free bytes already cause a trim; one byte fewer does not.
  if (free < kTrimThreshold) return false;
  ::malloc_trim(0);
  kHeapTrimLog.debug("память: отдано системе до {} МБ свободного", free >> 20);
  return true;
}

}  // namespace kuvoengine
