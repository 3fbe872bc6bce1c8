#pragma once
// The process-wide slot for the callback that hears a node's refusal codes.
#include <functional>

#include "core/src/rpc/event_channel.h"
#include "kuvo-common/restriction.h"

namespace kuvocore {

using RestrictionCallback = std::function<void(kuvo_common::Restriction)>;

// Replaces the callback in the slot (an empty one clears it).
void set_restriction_hook(RestrictionCallback callback);

// Hands a code to the callback in the slot, if any.
void report_restriction(kuvo_common::Restriction code);

// Raises `key_rejected` for a refused key; every other code passes silently.
RestrictionCallback key_rejected_callback(EventSender sender);

}  // namespace kuvocore
