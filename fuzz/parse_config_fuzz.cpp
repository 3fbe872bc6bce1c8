// Any bytes that parse as JSON: parse_config returns a typed document or an error
// text and never throws; a read document carries a tunnel address whose prefix fits
// its family, and reads the same again from its own tree.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kuvo-core/config/config.h"

namespace config = kuvo_core::config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Parsed twice rather than copied: copying a tree recurses into its nesting.
  nlohmann::json tree = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (tree.is_discarded()) return 0;
  nlohmann::json again = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);

  const auto parsed = config::parse_config(std::move(tree));
  const auto twice = config::parse_config(std::move(again));
  if (parsed.has_value() != twice.has_value()) std::abort();
  if (!parsed) {
    if (parsed.error().text.empty() || parsed.error() != twice.error()) std::abort();
    return 0;
  }
  if (parsed->tun_prefix > parsed->tun_address.size() * 8) std::abort();
  if (parsed->config != twice->config) std::abort();

  for (const auto& rule : parsed->config.dns.rules) {
    for (const auto& type : rule.match.query_type.items()) (void)config::query_type_code(type);
  }
  return 0;
}
