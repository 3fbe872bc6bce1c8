/*
 * Reads the engine's two output pipes, one loop for each thread, until the pipe ends. Refusal
 * codes are picked out of stdout, and what remains goes through the line channel to the code that
 * starts and stops the engine. Lines from stderr go straight to the service log.
 */
#include "core/src/engine_run/engine_streams.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/src/engine_run/restriction_hook.h"
#include "core/src/log/service_log.h"
#include "core/src/process/process_kit.h"
#include "kuvo-common/unicode.h"

namespace kuvocore {
namespace {

constexpr std::string_view kRefusal = "нода: причина отказа {}";
constexpr std::int64_t kCodeLimit = 256;

// The code of a restriction line; nothing for every other line.
std::optional<kuvo_common::Restriction> restriction_code(std::string_view line) {
  // Parsing is set not to throw: malformed text gives a discarded value, which is not an object,
  // so the line is forwarded like any other.
  const auto value = nlohmann::json::parse(kuvo_common::trim_unicode_space(line), nullptr, false);
  if (!value.is_object()) return std::nullopt;
  const auto kind = value.find("kind");
  const auto code = value.find("code");
  if (kind == value.end() || *kind != "restriction" || code == value.end()) return std::nullopt;
  // The range is checked before the cast: 255 passes, while 256, -1 and 3.0 do not, and their line
  // is forwarded as an ordinary one.
  if (code->is_number_unsigned() && code->get<std::uint64_t>() < kCodeLimit)
    return static_cast<kuvo_common::Restriction>(code->get<std::uint64_t>());
  return std::nullopt;
}

// `text` without its trailing white space.
std::string_view trim_end(std::string_view text) {
  const auto trimmed = kuvo_common::trim_unicode_space(text);
  // The subtraction below needs a view that points into the text, which an empty result need not
  // do. For "  ab " the distance is 2 and the length 2, so the first four characters stay,
  // indentation included.
  if (trimmed.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

}  // namespace

void read_engine_stdout(Fd pipe, LineSender lines) {
  LineReader reader(std::move(pipe));
  while (auto line = reader.next_line()) {
    if (const auto code = restriction_code(*line)) {
      log_vpn(fmt::format(fmt::runtime(kRefusal), *code));
      report_restriction(*code);
      continue;
    }
    if (!lines.send(std::move(*line))) return;
  }
}

void relay_engine_log(Fd pipe) {
  LineReader reader(std::move(pipe));
  while (auto line = reader.next_line()) log_stamped(fmt::format("[engine] {}", trim_end(*line)));
}

}  // namespace kuvocore
