#pragma once
// Name resolution for the account server's two hosts: pinned to their built-in
// addresses until a request failed at both origins; from then on the system resolves
// them, and the last address it gave stands in when it fails. Other hosts are left to
// the system and never cached.
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/api/origin_state.h"

namespace kuvo_client {

// Host → the first address that system resolution last gave for it. Never shrinks.
class ResolverCache {
 public:
  void store(const std::string& host, const std::string& address);
  std::optional<std::string> find(const std::string& host) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> addresses_;
};

// The system's addresses for a host (IP texts, in its order) or its error text.
using SystemResolve =
    std::function<std::expected<std::vector<std::string>, std::string>(const std::string& host)>;
std::expected<std::vector<std::string>, std::string> resolve_with_system(const std::string& host);

struct PinnedHost {
  std::string host;
  std::string address;  // parsed at each use
};

class ApiResolver {
 public:
  ApiResolver(PinnedHost primary, PinnedHost fallback, std::shared_ptr<ResolverCache> cached,
              OriginState& origins, SystemResolve system = resolve_with_system);

  // Addresses for `host`, or none when the host is not the account server's (the HTTP
  // library resolves it then).
  std::expected<std::optional<std::vector<std::string>>, std::string> resolve(std::string_view host) const;

 private:
  PinnedHost primary_;
  PinnedHost fallback_;
  std::shared_ptr<ResolverCache> cached_;
  OriginState& origins_;
  SystemResolve system_;
};

}  // namespace kuvo_client
