#pragma once
// The engine's log writer: one line per message on standard error, a two-character
// level marker, a blank and the message. No time and no target: the service that
// reads these lines stamps them itself. The level is chosen once, from KUVO_LOG.
#include <optional>
#include <string_view>

#include "kuvo-common/log.h"

namespace kuvoengine {

// KUVO_LOG's value (nothing when unset) → level number. ASCII letters are folded,
// nothing is trimmed; only the four words select a level, everything else is info.
int log_level_from(std::optional<std::string_view> value);

// "!!", " !", "  ", " ·", " ˙".
std::string_view level_marker(kuvo_common::LogLevel level);

class EngineLogger final : public kuvo_common::LogSink {
 public:
  explicit EngineLogger(int level) : level_(level) {}
  bool enabled(kuvo_common::LogLevel level, std::string_view target) const override;
  void write(kuvo_common::LogLevel level, std::string_view target, std::string_view message) override;
  void flush() override {}

 private:
  int level_;
};

// Installs the process's one EngineLogger at the level KUVO_LOG gives.
void install_engine_logger();

// Writes `text` to standard error in one write under the process-wide standard-error
// lock; failures are ignored.
void write_stderr(std::string_view text);

}  // namespace kuvoengine
