/*
 * Parses one line of the service's output as JSON and sorts it by shape: a string "event" member
 * makes it an event, and other JSON is taken for a reply. Members that are missing or of the wrong
 * type become empty values instead of errors.
 */
#include "src/core/link/core_message.h"

#include "kuvo-common/unicode.h"

namespace kuvo_client {
namespace {

std::string text_member(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::optional<CoreMessage> event_message(const nlohmann::json& object, const std::string& event) {
  if (event == "state") return CoreStateEvent{text_member(object, "state")};
  if (event == "problem") return CoreProblemEvent{text_member(object, "key"), text_member(object, "who")};
  if (event == "need_restart") return CoreNeedRestart{};
  if (event == "key_rejected") return CoreKeyRejected{};
  return std::nullopt;
}

CoreReply reply_message(const nlohmann::json& value) {
  CoreReply reply;
  // A bare number or array still becomes a reply, with id 0 and no error text.
  if (!value.is_object()) return reply;
  if (const auto id = value.find("id"); id != value.end() && id->is_number_integer()) {
    // For -5 both tests fail and the id stays 0; converted without them, it would turn into a huge
    // unsigned number.
    if (id->is_number_unsigned() || id->get<std::int64_t>() >= 0) reply.id = id->get<std::uint64_t>();
  }
  if (const auto result = value.find("result"); result != value.end()) reply.result = *result;
  reply.error = text_member(value, "error");
  return reply;
}

}  // namespace

ParsedCoreLine parse_core_line(std::string_view line) {
  const std::string_view trimmed = kuvo_common::trim_unicode_space(line);
  if (trimmed.empty()) return {};
  // The false turns exceptions off, so bad JSON comes back as a discarded value.
  nlohmann::json value = nlohmann::json::parse(trimmed, nullptr, false);
  if (value.is_discarded()) return {CoreLineKind::Unparsed, std::nullopt};
  if (value.is_object()) {
    if (const auto event = value.find("event"); event != value.end() && event->is_string()) {
      auto message = event_message(value, event->get<std::string>());
      if (!message) return {CoreLineKind::Ignored, std::nullopt};
      return {CoreLineKind::Message, std::move(message)};
    }
  }
  return {CoreLineKind::Message, reply_message(value)};
}

}  // namespace kuvo_client
