#pragma once
// Replies and events on standard output: one compact JSON object per line, keys in
// byte order, non-ASCII as UTF-8.
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/src/core_state.h"

namespace kuvocore {

void write_line(CoreState& core, const nlohmann::json& value);

// An error text, when not empty, wins over the result; a null result is left out.
void send_reply(CoreState& core, std::uint64_t id, const nlohmann::json& result, std::string_view error);

}  // namespace kuvocore
