#pragma once
// The provider's two log targets.
#include "kuvo-common/log.h"

namespace kuvo_quic {

inline constexpr kuvo_common::Logger kClientLog{"kuvo_quic::client"};
inline constexpr kuvo_common::Logger kSessionStateLog{"kuvo_quic::session_state"};

}  // namespace kuvo_quic
