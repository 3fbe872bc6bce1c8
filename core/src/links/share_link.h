#pragma once
// Connection keys as users paste them: a share link (vless, hysteria2, hysteria or
// naive), possibly sealed whole in the kv1. envelope, read into the engine's proxy
// outbound.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/src/links/link_error.h"

namespace kuvocore {

// The proxy outbound of the engine configuration, tagged "proxy"; nothing around it.
using ParsedLink = nlohmann::json;

// Reads a link (or a sealed link). Besides the link it reads only KUVO_NO_UOT.
std::expected<ParsedLink, LinkError> parse_share_link(std::string_view link);

// The naive branch, for a link that is already opened and trimmed.
std::expected<ParsedLink, LinkError> parse_naive_link(std::string_view link);

// The text before the first '#'; all of it when there is none.
std::string_view strip_fragment(std::string_view link);

// "1", or "true" in any ASCII letter case.
bool param_flag(std::string_view value);

}  // namespace kuvocore
