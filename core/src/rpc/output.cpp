#include "core/src/rpc/output.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/src/log/service_log.h"

namespace kuvocore {

namespace {

constexpr std::size_t kLineCapacity = 128;
constexpr std::string_view kNotSerialisable = "не сериализуется ответ";

// Write errors are ignored: a client that stopped reading does not stop the service.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

void write_line(CoreState& core, const nlohmann::json& value) {
  std::string line;
  line.reserve(kLineCapacity);
  try {
    line = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    log_rpc(kNotSerialisable);
    return;
  }
  line += '\n';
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
