#pragma once
// The engine's configuration document as a JSON tree: the node's outbound and the
// routing plan, framed by this run's values (counters endpoint, system resolver, the
// document's own path) and the fixed sections every engine run needs.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/src/plan/route_plan.h"

namespace kuvocore::generator {

struct RunValues {
  std::string_view secret;    // the counters endpoint's bearer secret
  std::uint16_t port = 0;     // the counters endpoint's loopback port
  std::string_view resolver;  // the system resolver; empty: the engine asks the system
  std::filesystem::path config_path;
  std::filesystem::path data_dir;  // the rule-set files lie in its "geo" folder
  std::string_view log_level;      // see engine_log_level
};

// "trace", "debug", "info", "warn" or "error" as given (case-sensitive); "error" for
// anything else and for no value at all.
std::string_view engine_log_level(const char* value);

// The fake-address store's file: beside the document ("." when the path has no folder
// part at all).
std::filesystem::path cache_file_path(const std::filesystem::path& config_path);

// The whole document. It depends only on the arguments and on which rule-set files
// exist now.
nlohmann::json engine_document(const nlohmann::json& outbound, const RoutePlan& plan, const RunValues& run);

}  // namespace kuvocore::generator
