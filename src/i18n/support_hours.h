// The support page's line about when support answers: the working hours (06:00 to
// 21:00 UTC) in the user's local time while support is open, else the persona asleep
// and from when she answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "src/i18n/languages.h"

namespace kuvo::i18n {

// The line for a moment: seconds since 1970-01-01 00:00 UTC (negative before it) and
// the local offset east of UTC in seconds (nullopt: the local-time conversion failed).
std::string support_hours_text(LanguageIndex index, std::int64_t utc_seconds,
                               std::optional<std::int64_t> offset_seconds);

// The line for now, by the real-time clock and the local time zone.
std::string support_hours_text(LanguageIndex index);

}  // namespace kuvo::i18n
