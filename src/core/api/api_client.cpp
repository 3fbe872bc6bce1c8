/*
 * Sends account-server requests through a replaceable agent and sorts each outcome into a value or
 * an ApiError. A request runs through with_fallback, which takes the origins from origin_order and
 * calls get_once or post_once for each attempt; these build the headers and body and pass them to
 * the current agent. The error kind steers the rest: Network moves on to the second origin,
 * another kind ends the request. Outcomes go back into the shared OriginState, which later
 * requests and the resolver read.
 */
#include "src/core/api/api_client.h"

#include <mutex>

#include "kuvo-common/unicode.h"
#include "kuvo/settings.h"
#include "src/core/api/api_texts.h"
#include "src/core/api/curl_agent.h"
#include "src/core/log/client_log.h"

namespace kuvo_client {

namespace {

using std::chrono::seconds;

// The account server agent's limits: the whole exchange, opening the connection (TLS
// included), and the wait for the reply head once the request is out.
constexpr seconds kOverallLimit{15};
constexpr seconds kConnectLimit{6};
// The limits overlap: after a 6 s connect only 9 s of the overall 15 remain, so the head never
// gets its full 10. A request that times out at both origins takes about 30 s, system name lookups
// not counted.
constexpr seconds kHeadLimit{10};
// The image agent's only limit.
constexpr seconds kImageLimit{10};

bool success(long status) { return status >= 200 && status <= 299; }

// A body that is too long or not UTF-8 is passed on as empty, so the message becomes the bare
// status, such as "HTTP 500". The kind is never Network here, so an error status from the first
// origin is final.
ApiError status_error(const HttpReply& reply) {
  const bool readable = !reply.body_too_long && kuvo_common::is_valid_utf8(reply.body);
  return error_from_reply(static_cast<int>(reply.status),
                          readable ? std::string_view(reply.body) : std::string_view());
}

ApiError network_error(std::string message) { return ApiError{ApiErrorKind::Network, std::move(message)}; }

}  // namespace

ApiOrigins built_in_origins() {
  return {{std::string(kuvo::settings::api_primary_host), std::string(kuvo::settings::api_primary_addr)},
          {std::string(kuvo::settings::api_fallback_host), std::string(kuvo::settings::api_fallback_addr)}};
}

// The factory keeps `state` by reference and hands it to each resolver, so the state must outlive
// the factory and its agents. Each agent gets a new resolver but the caller's cache, so the last
// known addresses survive reset_agent.
AgentFactory curl_agent_factory(ApiOrigins origins, OriginState& state) {
  return [origins = std::move(origins), &state](std::shared_ptr<ResolverCache> cached) {
    auto resolver =
        std::make_shared<ApiResolver>(origins.primary, origins.fallback, std::move(cached), state);
    CurlAgentSettings settings{
        .user_agent = std::string(kUserAgent),
        .overall = kOverallLimit,
        .connect = kConnectLimit,
        .head = kHeadLimit,
        .resolve = [resolver](std::string_view host, int) { return resolver->resolve(host); },
    };
    return std::make_shared<CurlAgent>(std::move(settings));
  };
}

void log_to_client_log(std::string_view text) { log_line(kClientPrefix, text); }

// The empty connect and head limits switch those two clocks off, and the empty resolve hook makes
// the agent skip pinning. The static is built once even when several threads come first together.
std::shared_ptr<HttpTransport> http_agent() {
  static const std::shared_ptr<HttpTransport> agent =
      std::make_shared<CurlAgent>(CurlAgentSettings{.user_agent = std::string(kUserAgent),
                                                    .overall = kImageLimit,
                                                    .connect = {},
                                                    .head = {},
                                                    .resolve = {}});
  return agent;
}

ApiError unusable_reply_error() { return ApiError{ApiErrorKind::Server, std::string(api_texts::kBadReply)}; }

ApiClient::ApiClient(ApiOrigins origins, OriginState& state, AgentFactory factory, FailureLog log)
    : origins_(std::move(origins)), state_(state), factory_(std::move(factory)), log_(std::move(log)) {
  // `factory` must hold a function, since it is called right here. By now cached_ has its initial
  // value, and the same cache goes to every later agent.
  agent_ = factory_(cached_);
}

void ApiClient::reset_agent() {
  // Built before the lock is taken, so requests are not held up meanwhile. `fresh` is also
  // declared before the lock, so after the swap the old agent is let go with the mutex already
  // free.
  auto fresh = factory_(cached_);
  std::unique_lock lock(agent_mutex_);
  agent_.swap(fresh);
  // The old agent goes when its last request gives it up.
}

// Hands out a shared owner, so the lock covers just the copy: a request runs unlocked on its
// agent, even if reset_agent swaps it out midway.
std::shared_ptr<HttpTransport> ApiClient::current_agent() const {
  std::shared_lock lock(agent_mutex_);
  return agent_;
}

// The flag marks the primary host. with_fallback reads it from the first entry to tell
// after_fallback which origin had failed.
std::array<Origin, 2> ApiClient::origin_order() const {
  return state_.order(Origin{origins_.primary.host, true}, Origin{origins_.fallback.host, false});
}

// Runs after the first origin failed with Network and the second succeeded; true therefore means
// that the fallback host answered.
void ApiClient::after_fallback(bool first_was_primary) { state_.remember_working_origin(first_was_primary); }

// From here on ApiResolver::resolve passes over the pinned addresses and asks the system.
void ApiClient::both_failed() { state_.set_system_resolution_only(); }

// A missing account or device leaves its header out. A too long 2xx body is returned as it is,
// flagged; `get` then turns it into a Server error, which does not try the other origin.
std::expected<HttpReply, ApiError> ApiClient::get_once(const Origin& origin, std::string_view path,
                                                       std::optional<std::string_view> account,
                                                       std::optional<std::string_view> device) const {
  HttpRequest request{.url = origin.url() + std::string(path), .post = false, .headers = {}, .body = {}};
  if (account) request.headers.push_back("X-Kuvo-Code: " + std::string(*account));
  if (device) request.headers.push_back("X-Kuvo-Device: " + std::string(*device));
  auto reply = current_agent()->perform(request);
  if (!reply) return std::unexpected(network_error(std::move(reply.error())));
  if (!success(reply->status)) return std::unexpected(status_error(*reply));
  return std::move(*reply);
}

// Unlike `get`, an over-long or non-UTF-8 reply counts as Network here, so with_fallback sends the
// same body to the other origin. A POST can thus reach both origins, also when just the first
// one's reply was lost.
std::expected<std::string, ApiError> ApiClient::post_once(const Origin& origin, std::string_view path,
                                                          std::string_view body) const {
  HttpRequest request{.url = origin.url() + std::string(path),
                      .post = true,
                      .headers = {"Content-Type: application/json"},
                      .body = std::string(body)};
  auto reply = current_agent()->perform(request);
  if (!reply) return std::unexpected(network_error(std::move(reply.error())));
  if (!success(reply->status)) return std::unexpected(status_error(*reply));
  if (reply->body_too_long) return std::unexpected(network_error("reply body over 4 MiB"));
  if (!kuvo_common::is_valid_utf8(reply->body))
    return std::unexpected(network_error("reply body is not UTF-8"));
  return std::move(reply->body);
}

std::expected<std::string, ApiError> ApiClient::post(std::string_view path, std::string_view body) {
  // Capturing by reference is enough, because with_fallback makes its attempts before this call
  // returns.
  const std::function<std::expected<std::string, ApiError>(const Origin&)> attempt =
      [&](const Origin& origin) { return post_once(origin, path, body); };
  return with_fallback<std::string>(path, attempt);
}

ApiError ApiClient::log_request_failure(std::string_view path, ApiError error) const {
  log_(request_failure_text(path, error));
  return error;
}

// A separate client from the one program_account_server makes: resetting the agent of one leaves
// the other's in place, while both work on the process's origin state.
ApiClient& process_api_client() {
  static ApiClient client(built_in_origins(), origin_state(),
                          curl_agent_factory(built_in_origins(), origin_state()));
  return client;
}

}  // namespace kuvo_client
