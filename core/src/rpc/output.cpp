/*
 * Builds reply objects and writes them to the service's output descriptor, one line at a time, for
 * request threads that share it.
 */
#include "core/src/rpc/output.h"

#include <unistd.h>

#include <string>

#include "core/src/log/service_log.h"
#include "core/src/write_all.h"

namespace kuvocore {

namespace {

constexpr std::string_view kNotSerialisable = "не сериализуется ответ";

}  // namespace

void write_line(CoreState& core, const nlohmann::json& value) {
  std::string line;
  try {
    // The replace handler substitutes U+FFFD for invalid UTF-8, so one bad byte does not cost the
    // client its whole reply.
    line = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    log_rpc(kNotSerialisable);
    return;
  }
  line += '\n';
  // The line, with its feed, is complete before the lock is taken; holding the lock across the
  // write keeps lines of concurrent threads from mixing.
  const std::lock_guard hold(core.output_lock);
  write_all(core.output_fd, line);
}

void send_reply(CoreState& core, std::uint64_t id, const nlohmann::json& result, std::string_view error) {
  nlohmann::json reply = {{"id", id}};
  if (!error.empty()) {
    reply["error"] = error;
  } else if (!result.is_null()) {
    reply["result"] = result;
  }
  write_line(core, reply);
}

}  // namespace kuvocore
