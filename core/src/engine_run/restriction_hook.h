#pragma once
// The process-wide slot for the callback that hears a node's refusal codes: the run's
// reader of the engine's status lines reports them, the program fills the slot.
#include <functional>

#include "kuvo-common/restriction.h"

namespace kuvocore {

using RestrictionCallback = std::function<void(kuvo_common::Restriction)>;

// Replaces the callback in the slot (an empty one clears it).
void set_restriction_hook(RestrictionCallback callback);

// Hands a code to the callback in the slot, if any.
void report_restriction(kuvo_common::Restriction code);

}  // namespace kuvocore
