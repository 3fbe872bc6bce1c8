#pragma once
// The port DNS servers answer on, and that a server address without one takes.
#include <cstdint>

namespace kuvo_common {

inline constexpr std::uint16_t kDnsPort = 53;

}  // namespace kuvo_common
