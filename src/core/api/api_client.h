#pragma once
// The account-server client that the UI thread and every request thread share: the
// current agent (replaced whole by reset_agent, so pooled connections of the old one
// serve no new request), the resolver cache behind it, and one request with fallback
// across the two origins.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "src/core/api/api_error.h"
#include "src/core/api/api_resolver.h"
#include "src/core/api/http_types.h"
#include "src/core/api/origin_state.h"

namespace kuvo_client {

inline constexpr std::string_view kUserAgent = "KuvoConnect/1.0";

struct ApiOrigins {
  PinnedHost primary;
  PinnedHost fallback;
};
// The build's origins and pinned addresses.
ApiOrigins built_in_origins();

// Builds an agent over a resolver cache (the program: the curl agent with the account
// server's limits; tests: a table).
using AgentFactory = std::function<std::shared_ptr<HttpTransport>(std::shared_ptr<ResolverCache>)>;
AgentFactory curl_agent_factory(ApiOrigins origins, OriginState& state);

// The agent of the flag images: the same TLS and no proxy, 10 s for the whole exchange,
// the system's name resolution. Made on first use.
std::shared_ptr<HttpTransport> http_agent();

// Writes one failure line (without its prefix); the program's is the client log.
using FailureLog = std::function<void(std::string_view text)>;
void log_to_client_log(std::string_view text);

class ApiClient {
 public:
  ApiClient(ApiOrigins origins, OriginState& state, AgentFactory factory, FailureLog log = log_to_client_log);

  void reset_agent();
  std::shared_ptr<HttpTransport> current_agent() const;

  // One GET attempt at one origin; the reply when its status is 2xx.
  std::expected<HttpReply, ApiError> get_once(const Origin& origin, std::string_view path,
                                              std::optional<std::string_view> account,
                                              std::optional<std::string_view> device) const;
  // One POST attempt: the reply text when its status is 2xx.
  std::expected<std::string, ApiError> post_once(const Origin& origin, std::string_view path,
                                                 std::string_view body) const;

  // The origins in order, the second only after a Network failure of the first; one log
  // line for a failure, none for a success.
  template <typename T>
  std::expected<T, ApiError> with_fallback(
      std::string_view path, const std::function<std::expected<T, ApiError>(const Origin&)>& attempt);

  // A GET whose 2xx body `read` turns into a value; an unreadable or too long body is
  // Server "неверный ответ сервера".
  template <typename T>
  std::expected<T, ApiError> get(std::string_view path, std::optional<std::string_view> account,
                                 std::optional<std::string_view> device,
                                 const std::function<std::optional<T>(std::string_view)>& read);

  // The POST with fallback: the reply text.
  std::expected<std::string, ApiError> post(std::string_view path, std::string_view body);

  // One line to the client's log (without its prefix).
  void log(std::string_view text) const { log_(text); }

  // Writes the failure line and gives the error back.
  ApiError log_request_failure(std::string_view path, ApiError error) const;

  // The two origins, the one to ask first in front.
  std::array<Origin, 2> origin_order() const;

 private:
  void after_fallback(bool first_was_primary);
  void both_failed();

  ApiOrigins origins_;
  OriginState& state_;
  AgentFactory factory_;
  FailureLog log_;
  std::shared_ptr<ResolverCache> cached_ = std::make_shared<ResolverCache>();
  mutable std::shared_mutex agent_mutex_;
  std::shared_ptr<HttpTransport> agent_;
};

// The process's client: the built-in origins over origin_state() and the curl agent.
ApiClient& process_api_client();

// A body that could not be read as the expected record.
ApiError unusable_reply_error();

template <typename T>
std::expected<T, ApiError> ApiClient::with_fallback(
    std::string_view path, const std::function<std::expected<T, ApiError>(const Origin&)>& attempt) {
  const auto order = origin_order();
  auto first = attempt(order[0]);
  if (first) return first;
  if (first.error().kind != ApiErrorKind::Network)
    return std::unexpected(log_request_failure(path, std::move(first.error())));
  auto second = attempt(order[1]);
  if (second) {
    after_fallback(order[0].primary);
    return second;
  }
  both_failed();
  return std::unexpected(log_request_failure(path, std::move(first.error())));
}

template <typename T>
std::expected<T, ApiError> ApiClient::get(std::string_view path, std::optional<std::string_view> account,
                                          std::optional<std::string_view> device,
                                          const std::function<std::optional<T>(std::string_view)>& read) {
  const std::function<std::expected<T, ApiError>(const Origin&)> attempt =
      [&](const Origin& origin) -> std::expected<T, ApiError> {
    auto reply = get_once(origin, path, account, device);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (reply->body_too_long) return std::unexpected(unusable_reply_error());
    auto value = read(reply->body);
    if (!value) return std::unexpected(unusable_reply_error());
    return std::move(*value);
  };
  return with_fallback<T>(path, attempt);
}

}  // namespace kuvo_client
