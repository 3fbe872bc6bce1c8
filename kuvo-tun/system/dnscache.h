#pragma once
// Flushing the host's DNS caches after the system's resolver changed hands.
#include <string>
#include <string_view>
#include <vector>

namespace kuvo_tun {

// Runs one cache-flush command (no input, output discarded, the helper time limit)
// and logs its outcome at debug; never fails towards the caller.
void flush_dns_cache(std::string_view program, const std::vector<std::string>& args);

}  // namespace kuvo_tun
