#pragma once
// The environment the engine runs with.
#include <string>
#include <vector>

namespace kuvocore {

// The calling process's environment, "NAME=value" each, in order.
std::vector<std::string> current_environment();

// `env` for the engine: the engine reads its log level from KUVO_LOG, while the client
// that starts the service uses KUVO_LOG for a file path. So KUVO_LOG becomes the value of
// KUVO_ENGINE_LOG when that is one of the level words error, warn, info, debug, trace
// (letter case as the engine reads it: any), and is removed otherwise.
std::vector<std::string> engine_environment(std::vector<std::string> env);

}  // namespace kuvocore
