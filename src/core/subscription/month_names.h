#pragma once
// Month names (genitive where the language declines them) and the day-month pattern
// of each interface language, for the subscription's renewal date.
#include <string>
#include <string_view>

namespace kuvo_client {

// January is 1; empty for a language code without a table.
std::string_view month_name(std::string_view language_code, unsigned month);
// The date in the language's order and pattern.
std::string day_month_text(std::string_view language_code, unsigned day, std::string_view month);

}  // namespace kuvo_client
