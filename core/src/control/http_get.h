#pragma once
// One plain HTTP/1.1 GET to the engine's loopback endpoint.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace kuvocore {

// Set up the HTTP library once, at start-up, before any thread exists (its global
// set-up is not thread-safe). True when it is ready.
bool init_http_client();

struct HttpReply {
  long status = 0;
  std::string body;
};

// The largest body read; a longer one fails the request.
inline constexpr std::size_t kMaxBodyBytes = 10 * 1024 * 1024;

// GETs `url` with the header "Authorization: {authorization}" exactly as given, within
// `limit` in all. Never through a proxy, whatever the environment says, and on a fresh
// connection closed afterwards. Nothing on any transport failure or a body over
// kMaxBodyBytes. Safe to call from several threads at once.
std::optional<HttpReply> http_get(const std::string& url, const std::string& authorization,
                                  std::chrono::milliseconds limit);

}  // namespace kuvocore
