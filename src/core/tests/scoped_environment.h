#pragma once
// Sets exactly the given variables among those the client's paths read, unsets the
// others, and brings the old values back at the end of the scope.
#include <stdlib.h>

#include <map>
#include <string>

namespace kuvo_client::testing {

inline constexpr const char* kPathVariables[] = {"APPDATA", "LOCALAPPDATA", "USERPROFILE", "HOME",
                                                 "KUVO_LOG"};

class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::map<std::string, std::string>& values) {
    for (const char* name : kPathVariables) {
      if (const char* old = std::getenv(name)) saved_[name] = old;
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() {
    for (const char* name : kPathVariables) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

}  // namespace kuvo_client::testing
