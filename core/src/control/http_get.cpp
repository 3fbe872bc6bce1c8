/*
 * Performs one HTTP GET with libcurl under a time limit and returns the status and body, or
 * nothing when any step fails. http_get sets up a new handle for every request, and libcurl hands
 * the received data to collect piece by piece. init_http_client prepares the library for the whole
 * process and belongs before the first request.
 */
#include "core/src/control/http_get.h"

#include <curl/curl.h>

#include <memory>

namespace kuvocore {
namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The body never grows past kMaxBodyBytes, so the subtraction below cannot wrap. A larger reply
// fails as a whole and is not cut short.
size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t n = size * count;
  // Returning less than was given makes the transfer fail.
  if (n > kMaxBodyBytes - body->size()) return 0;
  body->append(data, n);
  return n;
}

}  // namespace

bool init_http_client() { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }

std::optional<HttpReply> http_get(const std::string& url, const std::string& authorization,
                                  std::chrono::milliseconds limit) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::nullopt;
  const std::string header = "Authorization: " + authorization;
  std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, header.c_str()));
  if (!headers) return std::nullopt;

  HttpReply reply;
  CURL* e = easy.get();
  bool set = true;
  // Remembers a failure from any option, so one check after the last is enough.
  auto option = [&set](CURLcode rc) { set = set && rc == CURLE_OK; };
  option(curl_easy_setopt(e, CURLOPT_URL, url.c_str()));
  option(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http"));
  option(curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1));
  // Timeouts by signal would disturb the service's other threads.
  option(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  // libcurl takes 0 as no timeout at all, so the limit must be above zero.
  option(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count())));
  // An empty proxy turns the environment's proxy variables off.
  option(curl_easy_setopt(e, CURLOPT_PROXY, ""));
  option(curl_easy_setopt(e, CURLOPT_NOPROXY, "*"));
  option(curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L));
  option(curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L));
  // libcurl keeps only the pointer to this list, which must therefore live until the transfer is
  // over.
  option(curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get()));
  option(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect));
  option(curl_easy_setopt(e, CURLOPT_WRITEDATA, &reply.body));
  if (!set) return std::nullopt;

  // A status such as 404 still counts as a completed transfer; callers have to look at the status
  // themselves.
  if (curl_easy_perform(e) != CURLE_OK) return std::nullopt;
  // libcurl writes a long through this pointer, so the status field must have that type.
  if (curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &reply.status) != CURLE_OK) return std::nullopt;
  return reply;
}

}  // namespace kuvocore
