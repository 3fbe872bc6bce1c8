#pragma once
// The support report's last pass: every line loses what could identify the user or
// leak a secret (MAC-like hex groups, secrets after a key word, long digit runs) before
// the text leaves the machine.
#include <string>
#include <string_view>

namespace kuvo_client {

// One line (without its newline) as it is sent.
std::string mask_report_line(std::string_view line);
// Every line masked, each ended by a newline; a carriage return before a newline goes.
std::string mask_report(std::string_view text);

}  // namespace kuvo_client
