#pragma once
// Helpers of the configuration tests: documents are written as JSON text, parsed the
// way the intake parses them, then typed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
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
  static const std::regex position(" at line 1 column [0-9]+$");
  std::smatch m;
  if (!std::regex_search(message, m, position)) return "(no position) " + message;
  return m.prefix().str();
}

}  // namespace kuvo_core::config::testing
