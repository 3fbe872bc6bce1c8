/*
 * Holds the process-wide sink and hands it the messages that passed the level check.
 */
#include "kuvo-common/log.h"

namespace kuvo_common {

namespace {
std::atomic<LogSink*> g_sink{nullptr};
}  // namespace

void install_log_sink(LogSink* sink, int max_level) {
  // Pairs with the acquire load in dispatch: a thread that sees the sink also sees everything
  // written before its installation.
  g_sink.store(sink, std::memory_order_release);
  log_detail::g_max_level.store(sink ? max_level : 0, std::memory_order_relaxed);
}

namespace log_detail {
void dispatch(LogLevel level, std::string_view target, std::string_view message) {
  LogSink* sink = g_sink.load(std::memory_order_acquire);
  if (sink && sink->enabled(level, target)) sink->write(level, target, message);
}
}  // namespace log_detail

}  // namespace kuvo_common
