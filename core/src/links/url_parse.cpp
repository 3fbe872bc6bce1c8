/*
 * Splits a link into host, port, credentials and query by cutting string views. parse_url checks
 * the characters of everything after "://" first, then decodes the user part, splits host from
 * port, decodes the host and reads the query last; the first failure is returned in place of a
 * result. The query is more lenient: a piece that does not decode is dropped without an error. The
 * cuts come before percent-decoding, so an escaped separator such as %40 stays inside its
 * component.
 */
#include "core/src/links/url_parse.h"

#include <fmt/format.h>

#include "core/src/links/link_texts.h"
#include "kuvo-common/hex_digit.h"
#include "kuvo-common/unicode.h"

namespace kuvocore {
namespace {

namespace texts = link_texts;

LinkError error(std::string_view text) { return LinkError{std::string(text)}; }

// `text` is a pattern picked at run time, so fmt cannot check it while compiling; one that does
// not fit a single string argument throws when the error is built.
LinkError error_naming(std::string_view text, std::string_view shown) {
  return LinkError{fmt::format(fmt::runtime(text), shown)};
}

// Control characters are judged by code point: U+0085 is two bytes in UTF-8. Bytes
// that are not UTF-8 at all fail too, so that every component we hand out is text.
std::optional<LinkError> check_characters(std::string_view text) {
  while (!text.empty()) {
    const auto decoded = kuvo_common::decode_utf8_at(text);
    if (!decoded) return error(texts::kNotUtf8);
    const char32_t c = decoded->code_point;
    // The blank (0x20) and U+00A0 lie just outside the two ranges and pass.
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return error(texts::kControlChar);
    text.remove_prefix(decoded->length);
  }
  return std::nullopt;
}

// Empty text passes, which is what lets a host without a port, or with a bare ':' behind it,
// through split_host_port.
bool all_ascii_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Views into the text given to split_host_port, still percent-encoded and valid only as long as
// that text.
struct HostPort {
  std::string_view host;
  std::string_view port;
};

std::expected<HostPort, LinkError> split_host_port(std::string_view h) {
  HostPort out;
  // Brackets are handled first because an IPv6 address has colons of its own; the last-colon rule
  // below would cut [::1] inside the address.
  if (!h.empty() && h.front() == '[') {
    const auto close = h.find(']');
    if (close == std::string_view::npos) return std::unexpected(error(texts::kUnclosedBracket));
    // `close` counts from the '[', so in [::1] it is 4 and the host has 3 characters.
    out.host = h.substr(1, close - 1);
    const auto behind = h.substr(close + 1);
    if (!behind.empty()) {
      if (behind.front() != ':') return std::unexpected(error(texts::kJunkAfterBracket));
      out.port = behind.substr(1);
    }
  } else if (const auto colon = h.rfind(':'); colon != std::string_view::npos) {
    out.host = h.substr(0, colon);
    out.port = h.substr(colon + 1);
  } else {
    out.host = h;
  }
  // Both branches end here. The port stays text: its characters are checked, its numeric value is
  // not.
  if (!all_ascii_digits(out.port)) return std::unexpected(error_naming(texts::kBadPort, out.port));
  return out;
}

std::map<std::string, std::string> parse_query(std::string_view q) {
  std::map<std::string, std::string> query;
  while (!q.empty()) {
    const auto amp = q.find('&');
    const auto piece = q.substr(0, amp);
    // The last piece needs its own case: npos + 1 wraps to 0, so q would stay unchanged and the
    // loop would not end.
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    const auto key = decode_query_component(piece.substr(0, eq));
    const auto value =
        decode_query_component(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
    // A piece that does not decode is dropped; the first of repeated keys wins.
    if (key && value) query.emplace(*key, *value);
  }
  return query;
}

}  // namespace

std::expected<std::string, LinkError> percent_decode(std::string_view component, Shown shown) {
  if (component.find('%') == std::string_view::npos) return std::string(component);
  // The masked form puts a fixed text in the message, so a broken escape in a password does not
  // reveal the password.
  const std::string_view named = shown == Shown::masked ? texts::kMasked : component;
  std::string out;
  out.reserve(component.size());
  for (std::size_t i = 0; i < component.size(); ++i) {
    if (component[i] != '%') {
      out.push_back(component[i]);
      continue;
    }
    // An escape takes three characters counted from '%': in h%4 the size is 3 and i is 1, which
    // leaves 2. The test also keeps the two reads below within the component.
    if (component.size() - i < 3) return std::unexpected(error_naming(texts::kTruncatedEscape, named));
    const int high = kuvo_common::hex_digit_value(component[i + 1]);
    const int low = kuvo_common::hex_digit_value(component[i + 2]);
    if (high < 0 || low < 0) return std::unexpected(error_naming(texts::kBadEscape, named));
    // For %41 this is 4 * 16 + 1 = 65, the letter A.
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  // Checked once on the whole result, because one character may be spread over several escapes, as
  // in %D0%BA.
  if (!kuvo_common::is_valid_utf8(out)) return std::unexpected(error(texts::kNotUtf8));
  return out;
}

std::expected<std::string, LinkError> decode_query_component(std::string_view component) {
  std::string blanked(component);
  // This must come before the escapes are decoded, so that %2B still yields a real plus: a+b%2B
  // becomes "a b+".
  for (char& c : blanked) {
    if (c == '+') c = ' ';
  }
  return percent_decode(blanked);
}

std::string query_param(const ParsedUrl& url, std::string_view key) {
  const auto found = url.query.find(std::string(key));
  return found == url.query.end() ? std::string{} : found->second;
}

std::expected<ParsedUrl, LinkError> parse_url(std::string_view text) {
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::unexpected(error(texts::kNoScheme));
  const auto rest = text.substr(scheme_end + 3);
  if (auto bad = check_characters(rest)) return std::unexpected(std::move(*bad));

  const auto authority_end = rest.find_first_of("/?");
  const auto authority = rest.substr(0, authority_end);
  std::string_view query;
  if (authority_end != std::string_view::npos) {
    const auto after = rest.substr(authority_end);
    if (const auto mark = after.find('?'); mark != std::string_view::npos) query = after.substr(mark + 1);
  }

  ParsedUrl url;
  std::string_view host_part = authority;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto user_part = authority.substr(0, at);
    host_part = authority.substr(at + 1);
    // Without a ':' the name takes the whole user part and the password stays nullopt; with one,
    // even an empty password is set.
    const auto colon = user_part.find(':');
    auto username = percent_decode(user_part.substr(0, colon), Shown::masked);
    if (!username) return std::unexpected(std::move(username.error()));
    url.username = std::move(*username);
    if (colon != std::string_view::npos) {
      auto password = percent_decode(user_part.substr(colon + 1), Shown::masked);
      if (!password) return std::unexpected(std::move(password.error()));
      url.password = std::move(*password);
    }
  }

  const auto host_port = split_host_port(host_part);
  if (!host_port) return std::unexpected(host_port.error());
  auto host = percent_decode(host_port->host);
  if (!host) return std::unexpected(std::move(host.error()));
  url.host = std::move(*host);
  url.port = std::string(host_port->port);
  url.query = parse_query(query);
  return url;
}

}  // namespace kuvocore
