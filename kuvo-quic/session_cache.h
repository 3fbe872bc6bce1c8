#pragma once
// The in-memory cache of TLS session tickets with the server's transport parameters,
// one entry per server name, at most 256 names evicted in order of first insertion.
// Shared by every connection of one client configuration; each operation holds the
// lock for its whole duration and calls nothing outside the cache under it.
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kuvo_quic {

inline constexpr std::size_t kSessionCacheLimit = 256;

class QuicSessionCache {
 public:
  QuicSessionCache();

  // Inserts or replaces; a replaced name keeps its place in the eviction order.
  void store(std::string_view server_name, std::vector<std::uint8_t> entry);
  std::optional<std::vector<std::uint8_t>> lookup(std::string_view server_name) const;
  void forget(std::string_view server_name);
  void forget_all();
  std::size_t size() const;

 private:
  // SipHash under a key drawn per cache, so names a peer chooses cannot aim at one bucket.
  struct KeyedHash {
    std::uint64_t key[2];
    std::size_t operator()(const std::string& name) const;
  };

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::vector<std::uint8_t>, KeyedHash> entries_;
  std::deque<std::string> order_;
};

std::shared_ptr<QuicSessionCache> new_session_cache();

// A cached entry: the serialized TLS session and the server's transport parameters,
// each behind an 8-byte big-endian length.
std::vector<std::uint8_t> encode_cached_session(std::span<const std::uint8_t> session,
                                                std::span<const std::uint8_t> params);
struct CachedSessionView {
  std::span<const std::uint8_t> session;
  std::span<const std::uint8_t> params;
};
// Nothing for an entry too short for its length fields.
std::optional<CachedSessionView> decode_cached_session(std::span<const std::uint8_t> entry);

// Where the new-session callback files a connection's tickets: its server name in its
// configuration's cache. The connection's owner keeps it and names it on the TLS
// connection.
struct TicketDestination {
  std::string server_name;
  std::shared_ptr<QuicSessionCache> cache;
};
void set_ticket_destination(SSL* connection, TicketDestination* destination);

// The TLS context's new-session callback: caches early-data-capable tickets under the
// connection's server name; always takes the session (returns 1).
int on_new_session(SSL* connection, SSL_SESSION* session);

}  // namespace kuvo_quic
