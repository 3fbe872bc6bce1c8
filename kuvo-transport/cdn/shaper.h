#pragma once
// The shaper: after every event, whether a record leaves now (and with how much
// padding) or when to look again.
#include <cstdint>
#include <optional>

#include "kuvo-transport/cdn/session.h"

namespace kuvo_transport::cdn {

struct SendDecision {
  std::optional<std::uint64_t> seal_padding;  // seal now with this much padding
  std::optional<Instant> wake_at;             // otherwise: decide again then
};

// Runs under the session lock; may move the padded-record window and draw from the
// session's generator.
SendDecision decide_send(CdnSession& session, Instant now);

}  // namespace kuvo_transport::cdn
