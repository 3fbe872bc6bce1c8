#pragma once
// "N rules" in the interface language, with each language's plural forms.
#include <cstddef>
#include <string>
#include <string_view>

namespace kuvo_client {

std::string rule_count_text(std::string_view language, std::size_t count);

}  // namespace kuvo_client
