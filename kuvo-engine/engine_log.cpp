/*
 * Turns each accepted message into one complete line and sends it to standard error under a
 * process-wide lock, so lines from different threads do not mix. The threshold is a plain number,
 * read from the environment at installation and given both to the logger and to the shared logging
 * front.
 */
#include "kuvo-engine/engine_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

namespace kuvoengine {

using kuvo_common::LogLevel;

namespace {

// The mutex is built on first use, so a caller running during static initialisation still finds it
// ready.
std::mutex& stderr_lock() {
  static std::mutex lock;
  return lock;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

int log_level_from(std::optional<std::string_view> value) {
  constexpr int kInfo = static_cast<int>(LogLevel::Info);
  if (!value) return kInfo;
  const std::string word = ascii_lower(*value);
  if (word == "trace") return static_cast<int>(LogLevel::Trace);
  if (word == "debug") return static_cast<int>(LogLevel::Debug);
  if (word == "warn") return static_cast<int>(LogLevel::Warn);
  if (word == "error") return static_cast<int>(LogLevel::Error);
  return kInfo;
}

std::string_view level_marker(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "!!";
    case LogLevel::Warn: return " !";
    case LogLevel::Info: return "  ";
    case LogLevel::Debug: return " \u00b7";
    case LogLevel::Trace: return " \u02d9";
  }
  return "  ";
}

bool EngineLogger::enabled(LogLevel level, std::string_view) const {
  return static_cast<int>(level) <= level_;
}

void EngineLogger::write(LogLevel level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  std::string line;
  // In UTF-8 the longest marker takes three bytes; with the blank and the newline that makes five,
  // so eight spare bytes avoid a regrowth.
  line.reserve(message.size() + 8);
  line += level_marker(level);
  line += ' ';
  line += message;
  line += '\n';
  write_stderr(line);
}

void install_engine_logger() {
  const char* value = std::getenv("KUVO_LOG");
  const int level = log_level_from(value ? std::optional<std::string_view>(value) : std::nullopt);
  // Static, because the sink is registered by address and must outlive this call.
  static EngineLogger logger(level);
  kuvo_common::install_log_sink(&logger, level);
}

void write_stderr(std::string_view text) {
  std::lock_guard lock(stderr_lock());
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A short write leaves a rest, which the next round sends.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace kuvoengine
