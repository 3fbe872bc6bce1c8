#pragma once
// Sessions kept for resumption: per server name the newest few, each offered once.
#include <openssl/base.h>

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace kuvo_tls {

inline constexpr std::size_t kStoreNames = 16;
inline constexpr std::size_t kSessionsPerName = 4;

class TlsSessionStore {
 public:
  TlsSessionStore() = default;
  TlsSessionStore(const TlsSessionStore&) = delete;
  TlsSessionStore& operator=(const TlsSessionStore&) = delete;
  ~TlsSessionStore();

  // Keeps `session` (taking the caller's reference) under `name`.
  void put(const std::string& name, SSL_SESSION* session);
  // The newest session for `name`, handed over with its reference; null when none.
  SSL_SESSION* take(const std::string& name);
  std::size_t names() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<SSL_SESSION*>> sessions_;
};

// The library's new-session callback: files the session under the connection's server
// name in the store of the connection's config. Always takes the session (returns 1).
int remember_session(SSL* ssl, SSL_SESSION* session);
// The session to offer for `name`, with its reference, or null.
SSL_SESSION* take_session(TlsSessionStore& store, const std::string& name);

}  // namespace kuvo_tls
