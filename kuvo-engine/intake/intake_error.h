#pragma once
// A failure of the configuration intake: the status kind and the Russian text that the
// bring-up and the reload put into their failure line.
#include <string>
#include <string_view>

namespace kuvoengine {

enum class IntakeErrorKind { Config, Create };

struct IntakeError {
  IntakeErrorKind kind;
  std::string text;

  friend bool operator==(const IntakeError&, const IntakeError&) = default;
};

inline std::string_view intake_error_kind_text(IntakeErrorKind kind) {
  return kind == IntakeErrorKind::Config ? "config" : "create";
}

}  // namespace kuvoengine
