/*
 * Turns a line of input into a command and acts on it. A line is trimmed, parsed into two texts
 * and compared with the one known command; a reload hands its path back to the caller, and faults
 * are logged and reported as a status.
 */
#include "kuvo-engine/command.h"

#include <fmt/format.h>

#include "kuvo-common/json/record_reader.h"
#include "kuvo-common/log.h"
#include "kuvo-engine/status.h"

namespace kuvoengine {

namespace {

constexpr kuvo_common::Logger kLog{"kuvoengine"};
constexpr std::string_view kReload = "reload";
constexpr kuvo_common::RecordShape kCommandShape{"a command object or array", "texts"};

}  // namespace

std::expected<Command, std::string> parse_command(std::string_view text) {
  Command command;
  // The reader writes straight into the command through these pointers. Their order is also the
  // array order, so ["reload","a.json"] fills cmd with reload and config with a.json.
  const kuvo_common::RecordField fields[] = {{"cmd", &command.cmd}, {"config", &command.config}};
  if (auto read = kuvo_common::read_record(text, kCommandShape, fields); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return command;
}

std::optional<std::expected<Command, std::string>> read_command_line(std::string_view line) {
  line = kuvo_common::record_line_body(line);
  if (line.empty()) return std::nullopt;
  return parse_command(line);
}

std::optional<std::string> handle_command_line(std::string_view line) {
  auto read = read_command_line(line);
  if (!read) return std::nullopt;
  // Two layers are checked: the outer optional was empty for a blank line, which gets no answer,
  // and the inner result is empty for a parse fault.
  if (!*read) {
    const std::string text = fmt::format("строка не разобралась: {}", read->error());
    kLog.warn("{}", text);
    send_status(false, ReportKind::Protocol, text);
    return std::nullopt;
  }
  // The path is passed on unchecked, even when empty; judging it is left to the caller.
  if ((*read)->cmd == kReload) return std::move((*read)->config);
  const std::string text = fmt::format("непонятная просьба: {}", (*read)->cmd);
  kLog.warn("{}", text);
  send_status(false, ReportKind::Protocol, text);
  return std::nullopt;
}

}  // namespace kuvoengine
