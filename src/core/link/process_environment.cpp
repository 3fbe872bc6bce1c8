#include "src/core/link/process_environment.h"

extern char** environ;

namespace kuvo_client {

std::vector<std::string> process_environment() {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) env.emplace_back(*entry);
  return env;
}

}  // namespace kuvo_client
