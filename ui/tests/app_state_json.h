#pragma once
// AppState values for a shot, from a JSON object of property names and values (strings,
// booleans, numbers, lists of strings), written through the core's own writers.
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "src/core/ui/app_state.h"

namespace kuvo_ui_bench {

std::expected<void, std::string> apply_app_state_json(kuvo_client::AppState& state,
                                                      const nlohmann::json& values);

}  // namespace kuvo_ui_bench
