#pragma once
// What kuvocore's standard output carries, one JSON object a line: replies to our
// requests and the service's events. parse_core_line turns one line into a message.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace kuvo_client {

struct CoreReply {
  std::uint64_t id = 0;   // 0 when missing or not a non-negative integer
  nlohmann::json result;  // null when missing
  std::string error;      // empty on success
};
struct CoreStateEvent {
  std::string state;
};
struct CoreProblemEvent {
  std::string key;
  std::string who;
};
struct CoreNeedRestart {};
struct CoreKeyRejected {};
// The service's output ended: it is gone, or going.
struct CoreExited {};

using CoreMessage =
    std::variant<CoreReply, CoreStateEvent, CoreProblemEvent, CoreNeedRestart, CoreKeyRejected, CoreExited>;

enum class CoreLineKind : std::uint8_t {
  Message,
  Blank,     // white space only: skipped silently
  Unparsed,  // not JSON: logged once, skipped
  Ignored,   // an event we do not know
};

struct ParsedCoreLine {
  CoreLineKind kind = CoreLineKind::Blank;
  std::optional<CoreMessage> message;
};

ParsedCoreLine parse_core_line(std::string_view line);

}  // namespace kuvo_client
