#pragma once
// Small readings of query parameters that several link kinds share.
#include <string>
#include <string_view>

#include "core/src/links/url_parse.h"

namespace kuvocore {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
// Scheme tests: only ASCII letters lower-case to the letters of a scheme (the Kelvin
// sign's "k" occurs in none), so this is the Unicode lower-case test, and slicing the
// link at the prefix's length stays on the link's own bytes.
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);

// The parameter without the white space around it.
std::string trimmed_param(const ParsedUrl& url, std::string_view key);

// A Base64 parameter: trimmed, with the blanks that query decoding made of its '+'
// characters turned back.
std::string base64_param(const ParsedUrl& url, std::string_view key);

}  // namespace kuvocore
