/*
 * Decides which addresses a connection to an account-server host may use. ApiResolver::resolve
 * tries the pinned address, then the system, then the address remembered in ResolverCache, and the
 * first that yields something wins. The cache is filled from successful system lookups and has its
 * own mutex, since several agents and threads may share it.
 */
#include "src/core/api/api_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

namespace kuvo_client {

namespace {

// The four-iterator std::equal also compares lengths, so a prefix does not match. Just ASCII
// letters are folded.
bool same_host_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool is_ip_address(const std::string& text) {
  // 16 bytes hold an IPv6 address, the larger of the two forms.
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

struct AddrInfoDeleter {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

}  // namespace

void ResolverCache::store(const std::string& host, const std::string& address) {
  std::lock_guard lock(mutex_);
  addresses_[host] = address;
}

// Returns a copy, since the entry may be overwritten once the lock is gone.
std::optional<std::string> ResolverCache::find(const std::string& host) const {
  std::lock_guard lock(mutex_);
  const auto found = addresses_.find(host);
  if (found == addresses_.end()) return std::nullopt;
  return found->second;
}

std::expected<std::vector<std::string>, std::string> resolve_with_system(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  if (const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &raw); status != 0)
    return std::unexpected(std::string("Could not resolve host: ") + host + " (" + ::gai_strerror(status) +
                           ")");
  // Owned from here, so the list is freed on every way out; a failed lookup returned before there
  // was one to free.
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
  std::vector<std::string> out;
  for (const addrinfo* entry = list.get(); entry; entry = entry->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* address =
        entry->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr);
    if (::inet_ntop(entry->ai_family, address, text, sizeof text)) out.emplace_back(text);
  }
  return out;
}

ApiResolver::ApiResolver(PinnedHost primary, PinnedHost fallback, std::shared_ptr<ResolverCache> cached,
                         OriginState& origins, SystemResolve system)
    : primary_(std::move(primary)),
      fallback_(std::move(fallback)),
      cached_(std::move(cached)),
      origins_(origins),
      system_(std::move(system)) {}

// Three outcomes: an error fails the request, an empty optional leaves the host to the HTTP
// library, and a list holds at least one address.
std::expected<std::optional<std::vector<std::string>>, std::string> ApiResolver::resolve(
    std::string_view host) const {
  const PinnedHost* pinned = nullptr;
  for (const PinnedHost* candidate : {&primary_, &fallback_})
    if (same_host_ignoring_case(host, candidate->host)) pinned = candidate;
  if (!pinned) return std::optional<std::vector<std::string>>{};
  // A pinned text that is not an IP address is passed over, and the system is asked as if there
  // were no pin.
  if (!origins_.system_resolution_only() && is_ip_address(pinned->address))
    return std::optional<std::vector<std::string>>{std::vector<std::string>{pinned->address}};
  const std::string name(host);
  auto addresses = system_(name);
  if (addresses && !addresses->empty()) {
    // Stored under the host as the caller spelled it, so the later lookup must use the same
    // spelling.
    cached_->store(name, addresses->front());
    return std::optional<std::vector<std::string>>{std::move(*addresses)};
  }
  // Reached when the system failed and also when it gave an empty list; the system's own error is
  // reported if nothing was remembered.
  if (auto last = cached_->find(name))
    return std::optional<std::vector<std::string>>{std::vector<std::string>{*last}};
  if (!addresses) return std::unexpected(std::move(addresses.error()));
  return std::unexpected("Could not resolve host: " + name);
}

}  // namespace kuvo_client
