#include "src/core/api/curl_agent.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <fmt/format.h>

namespace kuvo_client {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Idle handles kept, and connections each keeps: at most 8 idle connections in all, and
// a handle that served both origins keeps one to each.
constexpr std::size_t kIdleHandles = 4;
constexpr long kConnectionsPerHandle = 2;
constexpr long kIdleConnectionSecs = 60;
constexpr long kMaxRedirects = 5;

// What one exchange collects while libcurl runs it.
struct Exchange {
  std::chrono::milliseconds head_limit{0};
  bool connected = false;     // the connection is up and the request about to go
  bool head_started = false;  // a header line came in
  std::optional<SteadyClock::time_point> sent_at;
  bool head_timed_out = false;
  std::string body;
  bool body_too_long = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t bytes = size * count;
  if (exchange->body.size() + bytes > kMaxReplyBody) {
    exchange->body_too_long = true;
    return 0;  // stops the transfer
  }
  exchange->body.append(data, bytes);
  return bytes;
}

std::size_t on_header(char*, std::size_t size, std::size_t count, void* user) {
  static_cast<Exchange*>(user)->head_started = true;
  return size * count;
}

int on_connected(void* user, char*, char*, int, int) {
  static_cast<Exchange*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

// libcurl has no limit of its own for the wait between the end of the upload and the
// reply head (CURLOPT_TIMEOUT covers the whole exchange): the progress callback, which
// runs at least once a second while nothing moves, keeps that clock from the moment the
// connection is up and the body is out.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t upload_total, curl_off_t upload_now) {
  auto* exchange = static_cast<Exchange*>(user);
  if (exchange->head_limit.count() == 0 || exchange->head_started || !exchange->connected) return 0;
  const auto now = SteadyClock::now();
  if (!exchange->sent_at) {
    if (upload_now < upload_total) return 0;
    exchange->sent_at = now;
    return 0;
  }
  if (now - *exchange->sent_at < exchange->head_limit) return 0;
  exchange->head_timed_out = true;
  return 1;
}

// Debian's libcurl hands OpenSSL its own bundle only; the default verify paths add the
// system's store as OpenSSL finds it, SSL_CERT_FILE and SSL_CERT_DIR included.
CURLcode on_ssl_context(CURL*, void* context, void*) {
  SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(context));
  return CURLE_OK;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) return false;
  list.release();
  list.reset(grown);
  return true;
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The URL's host and port (443 unless written): what the resolve hook is asked.
std::optional<std::pair<std::string, int>> host_and_port(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::nullopt;
  std::pair<std::string, int> out{host, 443};
  curl_free(host);
  if (curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out.second = std::atoi(port);
    curl_free(port);
  }
  return out;
}

std::string resolve_entry(const std::string& host, int port, const std::vector<std::string>& addresses) {
  std::string entry = fmt::format("{}:{}:", host, port);
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) entry += ',';
    const bool v6 = addresses[i].find(':') != std::string::npos;
    entry += v6 ? fmt::format("[{}]", addresses[i]) : addresses[i];
  }
  return entry;
}

}  // namespace

void set_common_options(void* easy_handle, const std::string& user_agent, long max_redirects) {
  CURL* curl = static_cast<CURL*>(easy_handle);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, max_redirects);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
}

void init_http_library() {
  static const CURLcode status = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)status;
}

CurlAgent::CurlAgent(CurlAgentSettings settings) : settings_(std::move(settings)) { init_http_library(); }

CurlAgent::~CurlAgent() {
  for (void* handle : idle_) curl_easy_cleanup(static_cast<CURL*>(handle));
}

void* CurlAgent::take_handle() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      void* handle = idle_.back();
      idle_.pop_back();
      return handle;
    }
  }
  return curl_easy_init();
}

void CurlAgent::give_back(void* handle) {
  {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kIdleHandles) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

HttpResult CurlAgent::perform(const HttpRequest& request) {
  CURL* curl = static_cast<CURL*>(take_handle());
  if (!curl) return std::unexpected(std::string("could not make an HTTP handle"));
  // Options go back to their defaults; the handle's connections and DNS cache stay.
  curl_easy_reset(curl);

  Slist headers;
  Slist resolve;
  if (settings_.resolve) {
    if (auto target = host_and_port(request.url)) {
      auto addresses = settings_.resolve(target->first, target->second);
      if (!addresses) {
        give_back(curl);
        return std::unexpected(std::move(addresses.error()));
      }
      // An earlier pin of this handle goes first: its DNS cache keeps entries.
      append(resolve, fmt::format("-{}:{}", target->first, target->second));
      if (*addresses) append(resolve, resolve_entry(target->first, target->second, **addresses));
    }
  }
  for (const auto& line : request.headers) append(headers, line);
  append(headers, "Expect:");  // no 100-continue round trip before a body

  Exchange exchange;
  exchange.head_limit = settings_.head;
  char error_text[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  set_common_options(curl, settings_.user_agent, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, kConnectionsPerHandle);
  curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, kIdleConnectionSecs);
  if (settings_.overall.count() > 0)
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.overall.count()));
  if (settings_.connect.count() > 0)
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect.count()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve.get());
  if (request.post) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);

  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The lists and the error buffer die with this call: the handle must not keep them.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_RESOLVE, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  give_back(curl);

  if (exchange.body_too_long) return HttpReply{status, {}, true};
  if (exchange.head_timed_out)
    return std::unexpected(fmt::format("no reply head within {} ms of the request", settings_.head.count()));
  if (code != CURLE_OK)
    return std::unexpected(error_text[0] != '\0' ? std::string(error_text)
                                                 : std::string(curl_easy_strerror(code)));
  return HttpReply{status, std::move(exchange.body), false};
}

}  // namespace kuvo_client
