// Lines of the kernel's socket tables (/proc/net/tcp and friends).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kuvo-net/process/process_lookup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kuvo_net::parse_proc_net_line(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
