#pragma once
// The HTTPS agent over libcurl. Every easy handle speaks https only (redirects too),
// never uses a proxy whatever the environment says, trusts OpenSSL's default verify
// paths (so SSL_CERT_FILE and SSL_CERT_DIR apply) and never skips verification. libcurl
// shares no connection cache across threads, so the agent keeps a pool of easy handles,
// each with its own cache; a request takes one for its whole exchange and gives it back.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/api/http_types.h"

namespace kuvo_client {

// libcurl's global set-up; call once on the main thread before any other thread starts
// (later calls do nothing). The library is never torn down: request threads may still
// run when the program ends.
void init_http_library();

// The options every libcurl easy handle of the client carries, the agent's and the
// update download's: https only (redirects too, at most `max_redirects` of them), no
// proxy, verification against OpenSSL's default verify paths (SSL_CERT_FILE and
// SSL_CERT_DIR included), no signals, and the user agent (libcurl copies the text).
void set_common_options(void* easy_handle, const std::string& user_agent, long max_redirects);

// Addresses for a host, or none to let libcurl resolve it; an error text fails the request.
using ResolveHook = std::function<std::expected<std::optional<std::vector<std::string>>, std::string>(
    std::string_view host, int port)>;

struct CurlAgentSettings {
  std::string user_agent;
  std::chrono::milliseconds overall{0};  // 0: none
  std::chrono::milliseconds connect{0};  // 0: libcurl's default
  // From the end of the request's upload to the first byte of the reply head; 0: none.
  std::chrono::milliseconds head{0};
  ResolveHook resolve;
};

class CurlAgent final : public HttpTransport {
 public:
  explicit CurlAgent(CurlAgentSettings settings);
  ~CurlAgent() override;
  CurlAgent(const CurlAgent&) = delete;
  CurlAgent& operator=(const CurlAgent&) = delete;

  HttpResult perform(const HttpRequest& request) override;

 private:
  void* take_handle();
  void give_back(void* handle);

  CurlAgentSettings settings_;
  std::mutex mutex_;
  std::vector<void*> idle_;
};

}  // namespace kuvo_client
