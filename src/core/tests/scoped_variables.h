#pragma once
// Environment variables set for one test and unset again at its end (the fake service's
// switches, which a later test must not inherit).
#include <stdlib.h>

#include <map>
#include <string>

namespace kuvo_client::testing {

class ScopedVariables {
 public:
  explicit ScopedVariables(std::map<std::string, std::string> values) : values_(std::move(values)) {
    for (const auto& [name, value] : values_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ScopedVariables(const ScopedVariables&) = delete;
  ScopedVariables& operator=(const ScopedVariables&) = delete;
  ~ScopedVariables() {
    for (const auto& [name, value] : values_) ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace kuvo_client::testing
