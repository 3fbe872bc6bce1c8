#pragma once
// Reading the configuration document: plain JSON text, or the same sealed in the kv1.
// envelope (blank lines around it allowed).
#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kuvo-engine/intake/intake_error.h"

namespace kuvoengine {

inline constexpr std::string_view kConfigCorruptText = "конфиг повреждён";

// The document's JSON tree, or a failure of kind "config" whose text is
// "конфиг <shown path>: <reason>".
std::expected<nlohmann::json, IntakeError> read_config(std::string_view path);

}  // namespace kuvoengine
