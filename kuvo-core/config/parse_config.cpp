#include <fmt/format.h>

#include <vector>

#include "kuvo-common/engine_error.h"
#include "kuvo-core/config/config.h"
#include "kuvo-core/config/reader.h"

namespace kuvo_core::config {

namespace {

using reading::Json;

constexpr std::string_view kNotRead = "конфиг не разобран: {} at line 1 column {}";
constexpr std::string_view kNoTunAddress = "в конфиге нет инбаунда туннеля с адресом";
constexpr std::string_view kTunType = "tun";
// Containers nested deeper than this are refused before anything walks the tree
// recursively (writing it out, locating a failure).
constexpr std::size_t kMaxNesting = 128;

bool nested_deeper_than(const Json& root, std::size_t limit) {
  std::vector<std::pair<const Json*, std::size_t>> stack{{&root, 1}};
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    if (!node->is_structured()) continue;
    if (depth > limit) return true;
    for (const Json& child : *node) stack.emplace_back(&child, depth + 1);
  }
  return false;
}

ConfigError config_error(std::string text) {
  return {kuvo_common::fmt_engine_error(kuvo_common::EngineError::config(std::move(text)))};
}

struct TunAddress {
  kuvo_common::IpAddr address;
  std::uint8_t prefix = 0;
};

// "address/prefix": dotted-decimal IPv4 or IPv6 text, then a decimal prefix with an
// optional plus sign. A prefix wider than the address is unusable.
std::optional<TunAddress> parse_tun_address(std::string_view entry) {
  const std::size_t slash = entry.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view address_text = entry.substr(0, slash);
  std::string_view prefix_text = entry.substr(slash + 1);

  auto address = kuvo_common::IpAddr::parse_v4(address_text);
  if (!address) address = kuvo_common::IpAddr::parse_v6(address_text);
  if (!address) return std::nullopt;

  if (prefix_text.starts_with('+')) prefix_text.remove_prefix(1);
  if (prefix_text.empty()) return std::nullopt;
  unsigned prefix = 0;
  for (const char c : prefix_text) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + static_cast<unsigned>(c - '0');
    if (prefix > 255) return std::nullopt;
  }
  if (prefix > address->size() * 8) return std::nullopt;
  return TunAddress{*address, static_cast<std::uint8_t>(prefix)};
}

}  // namespace

std::expected<ParsedConfig, ConfigError> parse_config(nlohmann::json tree) {
  // The reading works on the tree as its compact text would show it: keys once each,
  // in byte order (the tree's own order). Writing it out is what may fail here.
  if (nested_deeper_than(tree, kMaxNesting)) return std::unexpected(config_error("recursion limit exceeded"));
  try {
    (void)tree.dump();
  } catch (const Json::exception&) {
    return std::unexpected(config_error("invalid UTF-8 in a string"));
  }

  ParsedConfig parsed;
  if (auto st = reading::read_value(tree, parsed.config); !st) {
    const auto column = reading::end_column(tree, *st.error().at);
    return std::unexpected(config_error(fmt::format(fmt::runtime(kNotRead), st.error().message, column)));
  }

  // Only the first "tun" inbound counts, even when it has no usable address.
  for (const Inbound& inbound : parsed.config.inbounds) {
    if (inbound.type != kTunType) continue;
    for (const std::string& entry : inbound.address) {
      if (const auto tun = parse_tun_address(entry)) {
        parsed.tun_address = tun->address;
        parsed.tun_prefix = tun->prefix;
        parsed.tun_mtu = inbound.mtu.value_or(kDefaultTunMtu);
        return parsed;
      }
    }
    break;
  }
  return std::unexpected(ConfigError{std::string(kNoTunAddress)});
}

}  // namespace kuvo_core::config
