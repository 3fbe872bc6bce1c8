// The standard-input command reader: any line gives a command, a fault text or
// nothing; the protocol line built from a fault stays one line; a reloaded path is
// either shown unchanged and harmless or replaced by the placeholder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kuvo-engine/command.h"
#include "kuvo-engine/shown_path.h"
#include "kuvo-engine/status.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto read = kuvoengine::read_command_line(line);
  if (!read) return 0;
  if (!*read) {
    const std::string status =
        kuvoengine::status_line(false, kuvoengine::ReportKind::Protocol, read->error());
    if (status.find('\n') != std::string::npos) std::abort();
    return 0;
  }
  const std::string& path = (*read)->config;
  const std::string shown = kuvoengine::shown_path(path);
  if (shown != path) {
    if (!shown.starts_with("(это не путь: ")) std::abort();
  } else {
    for (const char c : shown) {
      if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '{') std::abort();
    }
  }
  return 0;
}
