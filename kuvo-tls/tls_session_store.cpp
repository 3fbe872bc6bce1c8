/*
 * Keeps TLS sessions between connections. remember_session files what the library delivers under
 * the connection's server name, and take_session hands one back for a later handshake. Each stored
 * pointer stands for one reference that the store must either free or pass on, and the mutex
 * guards the map and its queues.
 */
#include "kuvo-tls/tls_session_store.h"

#include <openssl/ssl.h>

#include "kuvo-common/unicode.h"
#include "kuvo-tls/tls_client_config.h"

namespace kuvo_tls {

TlsSessionStore::~TlsSessionStore() {
  for (auto& [name, queue] : sessions_)
    for (SSL_SESSION* session : queue) SSL_SESSION_free(session);
}

void TlsSessionStore::put(const std::string& name, SSL_SESSION* session) {
  std::lock_guard lock(mutex_);
  // A 17th distinct name empties the whole map, not just one entry. take() leaves emptied queues
  // behind, so their names still count.
  if (sessions_.size() >= kStoreNames && !sessions_.contains(name)) {
    for (auto& [other, queue] : sessions_)
      for (SSL_SESSION* old : queue) SSL_SESSION_free(old);
    sessions_.clear();
  }
  auto& queue = sessions_[name];
  if (queue.size() >= kSessionsPerName) {
    SSL_SESSION_free(queue.front());
    queue.pop_front();
  }
  queue.push_back(session);
}

SSL_SESSION* TlsSessionStore::take(const std::string& name) {
  std::lock_guard lock(mutex_);
  const auto found = sessions_.find(name);
  if (found == sessions_.end() || found->second.empty()) return nullptr;
  SSL_SESSION* newest = found->second.back();
  found->second.pop_back();
  return newest;
}

std::size_t TlsSessionStore::names() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

int remember_session(SSL* ssl, SSL_SESSION* session) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  TlsSessionStore* store = session_store_of(ssl);
  // The callback owns the reference even when nothing can be filed, so it is freed here; returning
  // 0 after that would make the library release it again.
  if (name == nullptr || store == nullptr || !kuvo_common::is_valid_utf8(name)) {
    SSL_SESSION_free(session);
    return 1;
  }
  store->put(name, session);
  return 1;
}

SSL_SESSION* take_session(TlsSessionStore& store, const std::string& name) { return store.take(name); }

}  // namespace kuvo_tls
