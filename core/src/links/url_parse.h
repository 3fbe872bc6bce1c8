#pragma once
// The address part of a share link: a small, lenient URL reader of our own, shaped for
// share links. It keeps the host, the port text, the credentials and the query, and
// drops the scheme, the path and the fragment.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/links/link_error.h"

namespace kuvocore {

struct ParsedUrl {
  std::string host;  // percent-decoded; an IPv6 literal without its brackets
  std::string port;  // ASCII digits as written; empty when there is none
  std::string username;
  std::optional<std::string> password;  // present and empty for "user:@host"
  std::map<std::string, std::string> query;

  friend bool operator==(const ParsedUrl&, const ParsedUrl&) = default;
};

// Whether a component may be shown in an error text. Credentials never are.
enum class Shown { as_is, masked };

std::expected<ParsedUrl, LinkError> parse_url(std::string_view text);

// Decodes %XX escapes; the result must be UTF-8. A component without '%' comes back
// unchanged.
std::expected<std::string, LinkError> percent_decode(std::string_view component, Shown shown = Shown::as_is);

// A query key or value: '+' becomes a blank, then the escapes are decoded.
std::expected<std::string, LinkError> decode_query_component(std::string_view component);

// The value stored under exactly `key`; the empty text when it is absent.
std::string query_param(const ParsedUrl& url, std::string_view key);

}  // namespace kuvocore
