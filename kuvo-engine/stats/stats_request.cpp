/*
 * Interprets the head of a request to the statistics server and builds the answers as text,
 * without touching a socket. parse_stats_request checks the bearer secret first, then picks a
 * result type by path, handing the query of a ping request to ping_targets. The entries found
 * there stay plain text until parse_probe_target splits one into host and port. The remaining
 * functions format the JSON bodies and wrap a body into a complete response.
 */
#include "kuvo-engine/stats/stats_request.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kuvo-common/decimal.h"
#include "kuvo-common/unicode.h"

namespace kuvoengine::stats {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_authorization(std::string_view name) {
  constexpr std::string_view kName = "authorization";
  if (name.size() != kName.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (ascii_lower(name[i]) != kName[i]) return false;
  return true;
}

// Looks at each line whose name is "authorization" in any letter case; one match is enough, and a
// wrong value does not end the search. The value is compared exactly after trimming: for the
// secret "abc", "AUTHORIZATION:  Bearer abc" passes and "Authorization: bearer abc" does not.
bool bearer_present(std::string_view head, std::string_view secret) {
  const std::string expected = fmt::format("Bearer {}", secret);
  while (!head.empty()) {
    const std::size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    // Without a line break the whole rest is consumed, which ends the loop.
    head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !is_authorization(line.substr(0, colon))) continue;
    if (kuvo_common::trim_unicode_space(line.substr(colon + 1)) == expected) return true;
  }
  return false;
}

}  // namespace

// Uses the first parameter that starts with "t=" and ignores later ones: "x=1&t=a:1,,b:2&t=c:3"
// gives "a:1" and "b:2". Nothing is percent-decoded.
std::vector<std::string> ping_targets(std::string_view query) {
  std::vector<std::string> targets;
  std::optional<std::string_view> list;
  while (!list) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (piece.starts_with("t=")) list = piece.substr(2);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!list) return targets;
  // Empty items are skipped and do not count towards the limit; entries beyond it are dropped
  // silently.
  while (targets.size() < kMaxPingTargets) {
    const std::size_t comma = list->find(',');
    const std::string_view item = list->substr(0, comma);
    if (!item.empty()) targets.emplace_back(item);
    if (comma == std::string_view::npos) break;
    list->remove_prefix(comma + 1);
  }
  return targets;
}

StatsRequest parse_stats_request(std::string_view head, std::string_view secret) {
  // Checked before the request's shape, so a malformed request without the secret is answered as
  // unauthorized. An empty secret turns the check off.
  if (!secret.empty() && !bearer_present(head, secret)) return Unauthorized{};
  const auto words = kuvo_common::split_unicode_space(head);
  if (words.size() < 2) return BadRequest{};
  // The second word is the target; the method before it is not examined.
  const std::string_view target = words[1];
  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  if (path == "/connections") return WantConnections{};
  if (path == "/ping")
    return WantPing{question == std::string_view::npos ? std::vector<std::string>{}
                                                       : ping_targets(target.substr(question + 1))};
  return NotFound{};
}

std::optional<ProbeTarget> parse_probe_target(std::string_view text) {
  // Splits at the last colon, so "[2001:db8::1]:443" gives the host "[2001:db8::1]", brackets
  // kept, and port 443. The host is not checked and may be empty.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view port = text.substr(colon + 1);
  if (port.starts_with('+')) return std::nullopt;  // a plain number only
  const auto value = kuvo_common::parse_decimal<std::uint16_t>(port);
  if (!value) return std::nullopt;
  return ProbeTarget{std::string(text.substr(0, colon)), *value};
}

// Content-Length counts bytes, which is what size() returns, so the body may hold non-ASCII text.
std::string http_response(std::string_view status, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, body.size(), body);
}

std::string connections_body(std::uint64_t upload, std::uint64_t download) {
  return fmt::format(R"({{"uploadTotal":{},"downloadTotal":{},"connections":[],"memory":0}})", upload,
                     download);
}

// An empty list gives "[]"; 12 and 30 give "[12,30]", in the order received.
std::string ping_body(const std::vector<std::int64_t>& results) {
  return fmt::format("[{}]", fmt::join(results, ","));
}

}  // namespace kuvoengine::stats
