/*
 * Neutral bodies that ignore their input and return fixed answers, so calling them changes
 * nothing.
 */
#include "core/src/engine_run/pending_steps.h"

namespace kuvocore {

void pre_resolve_link(nlohmann::json&) {}

std::string choose_pinned_resolver() { return {}; }

bool resolver_still_present(std::string_view) { return true; }

std::string find_upstream_resolver() { return {}; }

}  // namespace kuvocore
