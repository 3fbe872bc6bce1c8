#pragma once
// The JSON form of a DNS-over-HTTPS answer, and the name as it goes into the query.
#include <string>
#include <string_view>

namespace kuvocore {

// Letters, digits and "-._~" stay; every other byte becomes "%XX" (upper case).
std::string percent_encode(std::string_view text);

// The data of the first answer of type 1 (A) that is an IPv4 address text; empty when
// there is none or the body is no such JSON object.
std::string doh_answer(std::string_view body);

}  // namespace kuvocore
