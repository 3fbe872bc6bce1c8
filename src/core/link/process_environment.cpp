#include "src/core/link/process_environment.h"

#include <unistd.h>  // environ (declared there under _GNU_SOURCE, which g++ sets)

namespace kuvo_client {

std::vector<std::string> process_environment() {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) env.emplace_back(*entry);
  return env;
}

}  // namespace kuvo_client
