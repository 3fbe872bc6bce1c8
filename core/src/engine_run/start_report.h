#pragma once
// The engine's status line as the service reads it.
#include <expected>
#include <string>
#include <string_view>

namespace kuvocore {

struct StartReport {
  bool ok = false;    // false when absent
  std::string kind;   // empty when absent
  std::string error;  // empty when absent

  friend bool operator==(const StartReport&, const StartReport&) = default;
};

// One JSON object (other keys ignored, one of the three keys twice is an error) or the
// array [ok, kind, error]; nothing but white space after it. The error is the reason.
std::expected<StartReport, std::string> parse_start_report(std::string_view line);

}  // namespace kuvocore
