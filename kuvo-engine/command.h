#pragma once
// The commands the service writes to the engine's standard input, one JSON line each:
// an object {"cmd":…,"config":…} or an array of at most two texts in that order.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kuvoengine {

struct Command {
  std::string cmd;
  std::string config;

  friend bool operator==(const Command&, const Command&) = default;
};

// Reads one JSON text as a Command, or gives the reader's description of the fault.
std::expected<Command, std::string> parse_command(std::string_view text);

// One input line: U+FEFF marks at the start and white space at both ends are dropped;
// nothing for a line with nothing left, else the parse.
std::optional<std::expected<Command, std::string>> read_command_line(std::string_view line);

// Serves one input line: a bad or unknown command is logged and answered with a
// "protocol" status line. Gives the new configuration path for a reload.
std::optional<std::string> handle_command_line(std::string_view line);

}  // namespace kuvoengine
