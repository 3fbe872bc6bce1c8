#pragma once
// The outbound objects of the vless, hysteria2 and hysteria links, built from the
// link's parsed address part.
#include <expected>

#include "core/src/links/link_error.h"
#include "core/src/links/share_link.h"
#include "core/src/links/url_parse.h"

namespace kuvocore {

std::expected<ParsedLink, LinkError> vless_outbound(const ParsedUrl& url);
ParsedLink hysteria2_outbound(const ParsedUrl& url);
ParsedLink hysteria_outbound(const ParsedUrl& url);

// The port when it is a number, else `fallback`. Ports are not range-checked.
std::int64_t port_or(const ParsedUrl& url, std::int64_t fallback);

}  // namespace kuvocore
