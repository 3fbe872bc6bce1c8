#pragma once
// Wall time as people read it in error texts: "2026-03-05 07:08 UTC".
#include <chrono>
#include <string>

#include "kuvo-common/runtime/clock.h"

namespace kuvo_tls {

// A time before 1970 reads as the first minute of 1970.
std::string fmt_utc(std::chrono::system_clock::time_point at);
std::string fmt_utc_now(const kuvo_common::runtime::Clock& clock);

}  // namespace kuvo_tls
