#pragma once
// Writes the engine's configuration document for one connect or reload: built from the
// node's outbound and the routing plan, written as compact JSON with sorted keys,
// sealed in the kv1. envelope and put in place in one step, readable by the owner only.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/src/plan/route_plan.h"
#include "kuvo-common/io_error.h"

namespace kuvocore::generator {

// The document's text: compact, keys in byte order, invalid UTF-8 replaced.
std::string document_text(const nlohmann::json& document);

// `data_dir` is the service's data folder, whose "geo" folder holds the rule-set files.
// The log level comes from KUVO_ENGINE_LOG. Equal inputs and equal rule-set files give
// byte-identical files.
std::expected<void, kuvo_common::IoError> build_engine_config(const nlohmann::json& outbound,
                                                              const RoutePlan& plan, std::string_view secret,
                                                              std::uint16_t port, std::string_view resolver,
                                                              const std::filesystem::path& config_path,
                                                              const std::filesystem::path& data_dir);

}  // namespace kuvocore::generator
