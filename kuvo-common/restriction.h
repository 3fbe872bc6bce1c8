#pragma once
// The account restriction that a node reports, and the one process-wide place that
// holds it. Every change of the value is reported once through the registered callback.
#include <cstdint>
#include <functional>
#include <string_view>

namespace kuvo_common {

using Restriction = std::uint8_t;
inline constexpr Restriction kRestrictionNone = 0;
inline constexpr Restriction kRestrictionExpired = 1;
inline constexpr Restriction kRestrictionDeviceLimit = 2;
inline constexpr Restriction kRestrictionOther = 3;
inline constexpr Restriction kRestrictionQuota = 4;
inline constexpr Restriction kRestrictionAuthRefused = 9;

// A `kuvo-restriction` header value → 1, 2, 3 or 4. Unicode white space around the
// word is ignored; the word itself is compared case-sensitively.
Restriction parse_restriction(std::string_view value);

// Stores the code; calls the callback only when the stored value changes.
void set_restriction(Restriction code);
Restriction current_restriction();

// Registers (or, with an empty function, removes) the change callback.
void set_restriction_callback(std::function<void(Restriction)> callback);

}  // namespace kuvo_common
