/*
 * Keeps TLS sessions for later resumption with early data, each stored with the server's transport
 * parameters. When the library delivers a ticket, on_new_session finds the connection's
 * TicketDestination, checks the session, encodes it with the parameters and stores the result
 * under the server name. set_ticket_destination therefore has to run before tickets arrive. The
 * cache is a map plus a queue of names in insertion order, both guarded by one mutex and changed
 * together.
 */
#include "kuvo-quic/session_cache.h"

#include <openssl/mem.h>
#include <openssl/rand.h>
#include <openssl/siphash.h>

#include <algorithm>

#include "kuvo-common/crypto/library_error.h"
#include "kuvo-quic/log_targets.h"
#include "kuvo-quic/transport_params.h"

namespace kuvo_quic {
namespace {

constexpr std::size_t kLengthField = 8;
constexpr std::size_t kEntryInitialCapacity = 2048;
constexpr std::size_t kParamsHeadroom = 128;

void put_length(std::vector<std::uint8_t>& out, std::uint64_t length) {
  // The highest byte goes first: a length of 300 becomes six zero bytes, then 01 2c.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
}

// Cuts one length-prefixed field off the front of `rest` and moves `rest` past it, so repeated
// calls walk through an entry. The result points into the entry's own bytes.
std::optional<std::span<const std::uint8_t>> take_field(std::span<const std::uint8_t>& rest) {
  if (rest.size() < kLengthField) return std::nullopt;
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < kLengthField; ++i) length = length << 8 | rest[i];
  rest = rest.subspan(kLengthField);
  // The length is compared as a 64-bit value before it is narrowed, so an oversized one cannot
  // shrink into a plausible size.
  if (length > rest.size()) return std::nullopt;
  auto field = rest.first(static_cast<std::size_t>(length));
  rest = rest.subspan(field.size());
  return field;
}

// The TLS connection's slot for its TicketDestination, made once per process.
int ticket_destination_slot() {
  // A function-local static is initialised once even with concurrent callers, so the setter and
  // the callback use the same index.
  static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

}  // namespace

// Only the pointer is stored and no free callback is registered, so the caller keeps ownership and
// `destination` must stay alive while the connection can deliver tickets.
void set_ticket_destination(SSL* connection, TicketDestination* destination) {
  SSL_set_ex_data(connection, ticket_destination_slot(), destination);
}

// Keying the hash with random bytes makes bucket placement differ between caches, so it cannot be
// predicted from the names alone.
std::size_t QuicSessionCache::KeyedHash::operator()(const std::string& name) const {
  return SIPHASH_24(key, reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
}

QuicSessionCache::QuicSessionCache() : entries_(0, KeyedHash{}) {
  KeyedHash hash{};
  RAND_bytes(reinterpret_cast<std::uint8_t*>(hash.key), sizeof hash.key);
  // The map is replaced while still empty because its hasher must not change once entries are
  // placed, or lookups would search the wrong buckets.
  entries_ = decltype(entries_)(0, hash);
}

void QuicSessionCache::store(std::string_view server_name, std::vector<std::uint8_t> entry) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = entries_.insert_or_assign(std::string(server_name), std::move(entry));
  // Replacing an entry keeps the name's place in the queue, so each name is queued once and
  // eviction follows first insertion, not last use.
  if (!inserted) return;
  order_.emplace_back(server_name);
  while (order_.size() > kSessionCacheLimit) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
}

// Returns a copy, which stays valid after the lock is released even if another thread replaces or
// evicts the entry.
std::optional<std::vector<std::uint8_t>> QuicSessionCache::lookup(std::string_view server_name) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::string(server_name));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void QuicSessionCache::forget(std::string_view server_name) {
  std::lock_guard lock(mutex_);
  entries_.erase(std::string(server_name));
  // A name left in the queue would be queued twice after the next store, and evicting the older
  // copy would remove the fresh entry.
  std::erase(order_, server_name);
}

void QuicSessionCache::forget_all() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  order_.clear();
}

std::size_t QuicSessionCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::shared_ptr<QuicSessionCache> new_session_cache() { return std::make_shared<QuicSessionCache>(); }

std::vector<std::uint8_t> encode_cached_session(std::span<const std::uint8_t> session,
                                                std::span<const std::uint8_t> params) {
  std::vector<std::uint8_t> out;
  // One allocation covers the whole entry. A 1000-byte session with 100 bytes of parameters takes
  // 8 + 1000 + 8 + 100 = 1116 bytes, inside the 2048 minimum.
  out.reserve(
      std::max(kEntryInitialCapacity, 2 * kLengthField + session.size() + params.size() + kParamsHeadroom));
  put_length(out, session.size());
  out.insert(out.end(), session.begin(), session.end());
  put_length(out, params.size());
  out.insert(out.end(), params.begin(), params.end());
  return out;
}

// Reads the fields in the order encode_cached_session writes them, and a truncated entry gives
// nullopt. The view borrows from `entry`, whose bytes must outlive it.
std::optional<CachedSessionView> decode_cached_session(std::span<const std::uint8_t> entry) {
  auto session = take_field(entry);
  if (!session) return std::nullopt;
  auto params = take_field(entry);
  if (!params) return std::nullopt;
  return CachedSessionView{*session, *params};
}

int on_new_session(SSL* connection, SSL_SESSION* session) {
  // Returning 1 tells the library that the callback took over the session reference, so each path
  // returns 1, even when nothing is cached, and this owner releases it.
  bssl::UniquePtr<SSL_SESSION> owned(session);
  const auto* owner =
      static_cast<const TicketDestination*>(SSL_get_ex_data(connection, ticket_destination_slot()));
  if (owner == nullptr) {
    kClientLog.error("BUG: Session instance missing");
    return 1;
  }
  if (SSL_SESSION_early_data_capable(session) != 1) {
    kClientLog.warn("failed caching session: not early data capable");
    return 1;
  }
  const std::uint8_t* raw_params = nullptr;
  std::size_t raw_length = 0;
  // The library keeps ownership of these bytes, so they are not freed here.
  SSL_get_peer_quic_transport_params(connection, &raw_params, &raw_length);
  if (raw_params == nullptr || raw_length == 0) {
    kClientLog.warn("failed caching session: server transport parameters are not available");
    return 1;
  }
  // Parameters are parsed before storing and then encoded again from the parsed form, so bytes
  // that do not decode never reach the cache.
  auto params = decode_server_transport_parameters({raw_params, raw_length});
  if (!params) {
    kClientLog.warn("failed parsing server transport parameters: {}", error_name(params.error()));
    return 1;
  }
  std::uint8_t* serialized = nullptr;
  std::size_t serialized_length = 0;
  if (SSL_SESSION_to_bytes(session, &serialized, &serialized_length) != 1) {
    kClientLog.warn("failed caching session: unable to encode entry: {}", kuvo_common::library_error());
    return 1;
  }
  // SSL_SESSION_to_bytes allocates the buffer for the caller. encode_cached_session copies from
  // it, so it can be freed on return.
  bssl::UniquePtr<std::uint8_t> serialized_owner(serialized);
  std::vector<std::uint8_t> encoded_params;
  encode_transport_parameters(*params, encoded_params);
  owner->cache->store(owner->server_name,
                      encode_cached_session({serialized, serialized_length}, encoded_params));
  return 1;
}

}  // namespace kuvo_quic
