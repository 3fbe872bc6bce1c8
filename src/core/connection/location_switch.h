#pragma once
// Choosing another location while the tunnel is wanted or up moves the running tunnel
// to it ("switching"); a failed move brings the previous choice back. UI thread only.
#include <optional>

#include "src/core/records/country.h"

namespace kuvo_client {

class AppController;

// After the selection changed from `previous`.
void switch_location(AppController& controller, const std::optional<Country>& previous);

}  // namespace kuvo_client
