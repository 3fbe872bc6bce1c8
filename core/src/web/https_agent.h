#pragma once
// The service's one process-wide HTTPS agent: https only (redirects included), trust from
// OpenSSL's default verify paths (SSL_CERT_FILE applies), proxies from the standard
// environment variables, and idle connections shared between requests for a while.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace kuvocore {

enum class WebErrorKind : std::uint8_t {
  Setup,      // the request could not be made ready
  Transport,  // no answer: connection, TLS, time-out, proxy
  TooLarge,   // the body passed a limit that refuses longer bodies
  Status,     // an answer, but not the one the caller needs (its status in the text)
};

struct WebError {
  WebErrorKind kind = WebErrorKind::Transport;
  std::string text;
};

struct WebReply {
  long status = 0;
  std::string body;  // cut at kWebBodyLimit
};

inline constexpr std::size_t kWebBodyLimit = 10 * 1024 * 1024;
inline constexpr std::chrono::seconds kWebRequestLimit{6};
inline constexpr std::chrono::seconds kWebConnectLimit{4};
inline constexpr std::chrono::seconds kWebIdleKept{30};
// libcurl bounds its idle-connection cache as a whole, not per host: room for two idle
// connections to each of the two DNS-over-HTTPS resolvers.
inline constexpr long kWebIdleConnections = 4;

// What one request may take.
struct WebLimits {
  std::size_t body = kWebBodyLimit;
  bool refuse_longer = false;  // a longer body fails the request (TooLarge) instead of being cut
  std::chrono::seconds request = kWebRequestLimit;
  long redirects = 10;
};

// GETs `url` with the extra `headers` ("Name: value" each). Needs the HTTP library's
// global set-up done (init_http_client); safe from several threads at once.
std::expected<WebReply, WebError> https_get(const std::string& url, const std::vector<std::string>& headers,
                                            const WebLimits& limits = {});

}  // namespace kuvocore
