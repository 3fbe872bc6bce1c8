#pragma once
// The process's environment as a child gets it: "NAME=value" each, read at the call.
#include <string>
#include <vector>

namespace kuvo_client {

std::vector<std::string> process_environment();

}  // namespace kuvo_client
