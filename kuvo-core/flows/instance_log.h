#pragma once
// The log target of an instance's run and its flows.
#include "kuvo-common/log.h"

namespace kuvo_core {

inline constexpr kuvo_common::Logger kInstanceLog{"kuvo_core::instance"};

}  // namespace kuvo_core
