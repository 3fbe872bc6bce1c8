#pragma once
// Helpers of the configuration tests: documents are written as JSON text, parsed the
// way the intake parses them, then typed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "kuvo-core/config/config.h"

namespace kuvo_core::config::testing {

inline std::expected<ParsedConfig, ConfigError> parse_text(std::string_view text) {
  return parse_config(nlohmann::json::parse(text));
}

// The document with a usable tunnel inbound added when it has no `inbounds`, so that
// a test of another section reaches the end of parse_config.
inline nlohmann::json with_tun(std::string_view text) {
  nlohmann::json tree = nlohmann::json::parse(text);
  if (tree.is_object() && !tree.contains("inbounds")) {
    tree["inbounds"] = nlohmann::json::parse(R"([{"type":"tun","address":["10.0.0.1/30"]}])");
  }
  return tree;
}

// The typed document; a failure fails the test.
inline Config typed(std::string_view text) {
  auto parsed = parse_config(with_tun(text));
  EXPECT_TRUE(parsed) << text << "\n  failed: " << parsed.error().text;
  return parsed ? parsed->config : Config{};
}

inline constexpr std::string_view kNotReadPrefix = "конфиг: конфиг не разобран: ";

// The reader's message of a document that fails the typed reading, without the
// prefixes and without the position; what went wrong otherwise.
inline std::string reading_error(std::string_view text) {
  auto parsed = parse_config(with_tun(text));
  if (parsed) return "(read without error)";
  std::string message = parsed.error().text;
  if (!message.starts_with(kNotReadPrefix)) return "(not a reading error) " + message;
  message.erase(0, kNotReadPrefix.size());
  constexpr std::string_view kPosition = " at line 1 column ";
  const std::size_t at = message.rfind(kPosition);
  const std::size_t digits = at == std::string::npos ? 0 : message.size() - at - kPosition.size();
  if (digits == 0 || message.find_first_not_of("0123456789", at + kPosition.size()) != std::string::npos) {
    return "(no position) " + message;
  }
  return message.substr(0, at);
}

}  // namespace kuvo_core::config::testing
