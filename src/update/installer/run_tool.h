#pragma once
// Runs one system tool by its absolute path (never PATH: this runs as root) with an
// empty environment and standard input, and gives its exit code with its output.
#include <expected>
#include <string>
#include <vector>

namespace kuvo_update {

struct ToolResult {
  int code = -1;  // -1 when a signal ended it
  std::string output;
};

std::expected<ToolResult, std::string> run_tool(const std::string& program,
                                                const std::vector<std::string>& args, bool capture);

}  // namespace kuvo_update
