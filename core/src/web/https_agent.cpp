/*
 * Fetches one https address into memory on the calling thread, with limits on time, redirects and
 * body size. Each request has its own curl handle and header list, freed on every return path,
 * while connections, name lookups and TLS sessions are shared across the process behind locks. The
 * body arrives piece by piece through a callback that enforces the size limit. Any HTTP status
 * counts as a reply, so the caller has to look at the status itself; an error means that the
 * set-up or the transfer failed.
 */
#include "core/src/web/https_agent.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <array>
#include <memory>
#include <mutex>

namespace kuvocore {
namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The connection cache shared by every request, with one lock per kind of shared data.
class SharedConnections {
 public:
  // Without a share handle get() returns null, and requests then run without sharing.
  SharedConnections() : share_(curl_share_init()) {
    if (!share_) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
    // The callbacks get this object's address back as their last argument, so the object must stay
    // where it is.
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // Lives as long as the process: requests may still run while it ends.
  CURLSH* get() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedConnections*>(self)->locks_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedConnections*>(self)->locks_[index(data)].unlock();
  }
  static std::size_t index(curl_lock_data data) {
    const auto i = static_cast<std::size_t>(data);
    // A kind beyond the array falls back to the first mutex, which keeps the access in bounds;
    // lock and unlock map it alike.
    return i < kLocks ? i : 0;
  }

  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  std::array<std::mutex, kLocks> locks_;
  CURLSH* share_;
};

SharedConnections& shared_connections() {
  // A local static is initialised once even when several threads make their first request
  // together.
  static auto* shared = new SharedConnections();  // never destroyed: see get()
  return *shared;
}

// Debian's libcurl otherwise trusts its own built-in bundle and ignores SSL_CERT_FILE.
CURLcode trust_default_paths(CURL*, void* ssl_ctx, void*) {
  // OpenSSL returns 1 on success; anything else becomes an error that fails the transfer.
  return SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx)) == 1 ? CURLE_OK
                                                                               : CURLE_SSL_CERTPROBLEM;
}

struct Collected {
  std::string* body;
  const WebLimits* limits;
  bool too_large = false;
};

// Keeps the first `limits.body` bytes; the rest is dropped, or fails the transfer when
// longer bodies are refused. Checked here, since a chunked body announces no length.
size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Collected*>(user);
  const size_t n = size * count;
  // Cannot wrap: the body starts empty and never grows by more than the room left. With a limit of
  // 10 and 8 bytes held, a piece of 5 finds room for 2; it is either refused as a whole or cut to
  // 2 bytes.
  const size_t room = sink->limits->body - sink->body->size();
  if (n > room && sink->limits->refuse_longer) {
    sink->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  sink->body->append(data, n < room ? n : room);
  // Reports the full piece even when part of it was dropped, since curl takes a smaller count for
  // a write error and would abort.
  return n;
}

WebError setup_error(std::string text) { return {WebErrorKind::Setup, std::move(text)}; }

}  // namespace

std::expected<WebReply, WebError> https_get(const std::string& url, const std::vector<std::string>& headers,
                                            const WebLimits& limits) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(setup_error("curl_easy_init"));
  std::unique_ptr<curl_slist, ListDeleter> list;
  for (const auto& header : headers) {
    curl_slist* grown = curl_slist_append(list.get(), header.c_str());
    if (!grown) return std::unexpected(setup_error("curl_slist_append"));
    // Appending to a list that is not empty returns the same head, so the old pointer is released
    // before the reset, which would otherwise free the list just grown. When the append fails, the
    // old list is still owned and freed.
    list.release();
    list.reset(grown);
  }

  WebReply reply;
  Collected sink{&reply.body, &limits};
  CURL* e = easy.get();
  bool set = true;
  // One failed option turns the flag false for good, so a single check before the transfer covers
  // them all.
  auto option = [&set](CURLcode rc) { set = set && rc == CURLE_OK; };
  option(curl_easy_setopt(e, CURLOPT_URL, url.c_str()));
  option(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https"));
  // Redirects are held to https as well, so a hop to plain http fails the transfer.
  option(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  option(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L));
  option(curl_easy_setopt(e, CURLOPT_MAXREDIRS, limits.redirects));
  // Time-outs by signal would disturb the service's other threads.
  option(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  // Covers the whole transfer, connecting and redirects included. The cast matters because curl
  // reads the variadic argument as a long.
  option(curl_easy_setopt(
      e, CURLOPT_TIMEOUT_MS,
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(limits.request).count())));
  option(curl_easy_setopt(
      e, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(kWebConnectLimit).count())));
  // Curl takes this option in seconds and count() passes the bare number, so kWebIdleKept has to
  // be a duration in seconds.
  option(curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(kWebIdleKept.count())));
  option(curl_easy_setopt(e, CURLOPT_MAXCONNECTS, kWebIdleConnections));
  option(curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, trust_default_paths));
  option(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
  // The value 2 makes curl check that the certificate was issued for the host in the address.
  option(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
  if (CURLSH* share = shared_connections().get()) option(curl_easy_setopt(e, CURLOPT_SHARE, share));
  // Curl keeps the pointer and makes no copy, so the list has to live until the transfer is over.
  if (list) option(curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get()));
  option(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect));
  option(curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink));
  if (!set) return std::unexpected(setup_error("curl_easy_setopt"));

  if (const CURLcode rc = curl_easy_perform(e); rc != CURLE_OK) {
    // Curl reports the refused body as a mere write error; the flag set by collect tells it apart
    // from a transport failure.
    if (sink.too_large) return std::unexpected(WebError{WebErrorKind::TooLarge, "body too large"});
    return std::unexpected(WebError{WebErrorKind::Transport, curl_easy_strerror(rc)});
  }
  if (curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &reply.status) != CURLE_OK)
    return std::unexpected(setup_error("curl_easy_getinfo"));
  return reply;
}

}  // namespace kuvocore
