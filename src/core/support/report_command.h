#pragma once
// One system command for the report: found through PATH, standard input empty, its
// output and error output read together (so neither pipe can fill and stall it).
#include <string>
#include <vector>

namespace kuvo_client {

// The output, then the error output when it holds more than white space; invalid UTF-8
// replaced. "не запустилось: {}" when the program cannot be started.
std::string run_report_command(const std::vector<std::string>& argv);

// UTF-8 with invalid sequences replaced by U+FFFD.
std::string valid_utf8(const std::string& bytes);

}  // namespace kuvo_client
