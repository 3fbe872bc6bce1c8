#pragma once
// The transport's clock: a time the caller reads and passes in (a steady clock's count
// in the driver, a virtual one in the simulator); the core never reads a clock itself.
#include <chrono>

namespace kuvo_quic {

using QuicTime = std::chrono::nanoseconds;
using QuicDuration = std::chrono::nanoseconds;

}  // namespace kuvo_quic
