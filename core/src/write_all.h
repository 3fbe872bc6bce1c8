#pragma once
// One whole write of a line to a descriptor, for the service's output and its log.
#include <string_view>

namespace kuvocore {

// Writes all of `bytes`, retrying interrupted writes; gives up silently on an error (a
// reader that has gone does not stop the service).
void write_all(int fd, std::string_view bytes);

}  // namespace kuvocore
