#include "core/src/control/control_client.h"

#include <fmt/format.h>

#include <chrono>
#include <future>

#include "core/src/control/http_get.h"

namespace kuvocore {
namespace {

using std::chrono::seconds;

constexpr seconds kTotalsLimit{4};
// A probe may need a name resolution and then its 4 seconds of connect and handshake.
constexpr seconds kPingLimit{8};
// The engine probes at most this many targets per request and ignores the rest.
constexpr std::size_t kPingGroup = 64;

std::string url(const ControlClient& client, std::string_view path_and_query) {
  const auto port = client.port == 0 ? kDefaultControlPort : client.port;
  return fmt::format("http://127.0.0.1:{}{}", port, path_and_query);
}

std::optional<std::string> ok_body(const ControlClient& client, std::string_view path_and_query,
                                   std::chrono::milliseconds limit) {
  auto reply = http_get(url(client, path_and_query), "Bearer " + client.secret, limit);
  if (!reply || reply->status != 200) return std::nullopt;
  return std::move(reply->body);
}

// One /ping request for at most kPingGroup targets; nothing unless every target got
// exactly one value.
std::optional<std::vector<std::int64_t>> ping_group(const ControlClient& client,
                                                    std::span<const std::string> targets) {
  std::string joined;
  for (const auto& target : targets) {
    if (!joined.empty()) joined += ',';
    joined += std::string_view(target).substr(0, target.find('/'));
  }
  // Inserted as it is: the engine reads the query without percent-decoding.
  const auto body = ok_body(client, "/ping?t=" + joined, kPingLimit);
  if (!body) return std::nullopt;
  auto delays = parse_delays(*body);
  if (!delays || delays->size() != targets.size()) return std::nullopt;
  return delays;
}

}  // namespace

std::optional<Totals> engine_totals(const ControlClient& client) {
  if (client.secret.empty()) return std::nullopt;
  const auto body = ok_body(client, "/connections", kTotalsLimit);
  if (!body) return std::nullopt;
  return parse_totals(*body);
}

std::optional<std::vector<std::int64_t>> engine_ping(const ControlClient& client,
                                                     std::span<const std::string> targets) {
  if (client.secret.empty()) return std::nullopt;
  // The groups are asked at the same time, as each may take the whole limit (on the
  // calling thread instead when no thread can be made).
  std::vector<std::future<std::optional<std::vector<std::int64_t>>>> groups;
  for (std::size_t first = 0; first < targets.size(); first += kPingGroup) {
    const auto group = targets.subspan(first, std::min(kPingGroup, targets.size() - first));
    groups.push_back(
        std::async(std::launch::async | std::launch::deferred, ping_group, std::cref(client), group));
  }
  std::vector<std::int64_t> delays;
  delays.reserve(targets.size());
  bool complete = true;
  for (auto& group : groups) {
    auto values = group.get();
    if (!values) {
      complete = false;
      continue;
    }
    delays.insert(delays.end(), values->begin(), values->end());
  }
  if (!complete) return std::nullopt;
  return delays;
}

}  // namespace kuvocore
