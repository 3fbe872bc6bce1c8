/*
 * Replaces the network in tests: answer() loads the outcomes, perform() hands them out, and the
 * test then reads what was asked. One mutex guards both the table and the record, so calls from
 * several threads do not collide.
 */
#pragma once
// An HttpTransport that answers from a table by host: each host has a queue of outcomes
// (a reply or a transport failure); the last one repeats. Every request is recorded.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "src/core/api/http_types.h"

namespace kuvo_client::testing {

class FakeTransport final : public HttpTransport {
 public:
  // Replaces whatever is left of the host's queue.
  void answer(const std::string& host, std::vector<HttpResult> outcomes) {
    std::lock_guard lock(mutex_);
    outcomes_[host] = std::move(outcomes);
  }

  HttpResult perform(const HttpRequest& request) override {
    std::lock_guard lock(mutex_);
    // Recorded before the lookup, so requests that fail count too.
    requests_.push_back(request);
    const std::string host = host_of(request.url);
    auto found = outcomes_.find(host);
    if (found == outcomes_.end() || found->second.empty())
      return std::unexpected(std::string("no route to ") + host);
    HttpResult result = found->second.front();
    // With 500 and 200 loaded, the first call gets 500 and each later one 200.
    if (found->second.size() > 1) found->second.erase(found->second.begin());
    return result;
  }

  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> hosts() const {
    std::vector<std::string> out;
    for (const auto& request : requests()) out.push_back(host_of(request.url));
    return out;
  }

  static std::string host_of(const std::string& url) {
    // The url must contain a scheme. A port stays in the host, and without a later slash the rest
    // of the url is taken.
    const auto start = url.find("://") + 3;
    return url.substr(start, url.find('/', start) - start);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<HttpResult>> outcomes_;
  std::vector<HttpRequest> requests_;
};

inline HttpResult ok(std::string body, long status = 200) {
  return HttpReply{status, std::move(body), false};
}
inline HttpResult refused() { return std::unexpected(std::string("Failed to connect: Connection refused")); }

}  // namespace kuvo_client::testing
