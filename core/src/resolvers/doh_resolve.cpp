/*
 * Resolves a host name within a fixed time budget, although the queries themselves may block for
 * longer. Each query runs on a detached thread that puts its result into a shared Answers, while
 * the caller waits on that with a deadline. doh_resolve goes through the cache, the two DoH
 * resolvers and the system resolver in turn, and stores only a usable address. The lower functions
 * are the real queries that service_name_lookup plugs in.
 */
#include "core/src/resolvers/doh_resolve.h"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/src/resolvers/doh_answer.h"
#include "core/src/resolvers/resolver_address.h"
#include "core/src/web/https_agent.h"
#include "kuvo/settings.h"

namespace kuvocore {
namespace {

constexpr long kHttpOk = 200;
constexpr std::string_view kAcceptJson = "Accept: application/dns-json";
// The engine's fake addresses: 198.18.0.0/15.
constexpr Ipv4 kFakeBase = 0xc6120000;
constexpr Ipv4 kFakeMask = 0xfffe0000;

// One channel for the answers of the threads of one lookup, which may outlive it.
struct Answers {
  // Guards `got`, to which the query threads append in order of arrival.
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<std::string> got;
};

// Empty results are delivered too, since the waiting side has to learn that a resolver has
// finished without an address.
void deliver(const std::shared_ptr<Answers>& answers, std::string address) {
  const std::lock_guard hold(answers->lock);
  answers->got.push_back(std::move(address));
  answers->arrived.notify_all();
}

bool in_fake_range(const std::string& address) {
  const auto v4 = parse_ipv4(address);
  return v4 && (*v4 & kFakeMask) == kFakeBase;
}

// The first non-empty answer of the two DoH resolvers before `deadline`.
std::string ask_both(const std::string& encoded, const NameLookup& lookup, WaitClock::TimePoint deadline) {
  auto answers = std::make_shared<Answers>();
  for (const auto& form : {lookup.first_url, lookup.second_url}) {
    // Everything is captured by value: the thread may still be running after this call has
    // returned and `lookup` is gone, and its share of `answers` keeps the channel alive.
    std::thread([answers, query = lookup.doh_query, url = fmt::format(fmt::runtime(form), encoded)] {
      deliver(answers, query(url));
    }).detach();
  }
  std::unique_lock hold(answers->lock);
  // Counts the answers already judged. If the first to arrive is empty, `seen` becomes 1 and the
  // wait is for a second one; two empty answers end the loop without waiting for the deadline.
  std::size_t seen = 0;
  while (seen < 2) {
    if (!lookup.clock->wait_until(hold, answers->arrived, deadline,
                                  [&] { return answers->got.size() > seen; }))
      return {};
    if (!answers->got[seen].empty()) return answers->got[seen];
    ++seen;  // an empty answer waits for the other resolver
  }
  return {};
}

// The system lookup has no time limit of its own, so it gets a thread that is simply left behind
// when the deadline passes.
std::string ask_system(const std::string& name, const NameLookup& lookup, WaitClock::TimePoint deadline) {
  auto answers = std::make_shared<Answers>();
  std::thread([answers, resolve = lookup.system_resolve, name] { deliver(answers, resolve(name)); }).detach();
  std::unique_lock hold(answers->lock);
  if (!lookup.clock->wait_until(hold, answers->arrived, deadline, [&] { return !answers->got.empty(); }))
    return {};
  return answers->got.front();
}

}  // namespace

std::string doh_resolve(const std::string& name, const NameLookup& lookup) {
  if (auto cached = lookup.cache->find(name)) return *cached;
  const auto start = lookup.clock->now();
  const std::string encoded = percent_encode(name);
  // Both deadlines count from the same start: if DoH uses up its 7 s, the system resolver has 8 s
  // left; if both DoH answers come back empty after 1 s, it has 14 s.
  std::string address = ask_both(encoded, lookup, start + kDohWait);
  if (address.empty()) address = ask_system(name, lookup, start + kLookupBudget);
  // This check stands before the store, so a fake address from either source is neither returned
  // nor cached.
  if (address.empty() || in_fake_range(address)) return {};
  lookup.cache->store(name, address);
  return address;
}

// Any number but 1 selects the second resolver. The "{}" in the path is passed as an argument, so
// fmt leaves it as it is for ask_both to fill in later.
std::string default_doh_url(int which) {
  const std::string_view host =
      which == 1 ? kuvo::settings::doh_resolver_1_host : kuvo::settings::doh_resolver_2_host;
  const std::string_view path = which == 1 ? "/resolve?name={}&type=A" : "/dns-query?name={}&type=A";
  return fmt::format("https://{}{}", host, path);
}

std::string doh_query(const std::string& url) {
  const auto reply = https_get(url, {std::string(kAcceptJson)});
  if (!reply || reply->status != kHttpOk) return {};
  return doh_answer(reply->body);
}

std::string system_resolve_ipv4(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found) return {};
  std::string address;
  for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET) continue;
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    address = ipv4_text(ntohl(v4->sin_addr.s_addr));
    // Leaves the loop instead of returning, so that the list is still freed.
    break;
  }
  ::freeaddrinfo(found);
  return address;
}

NameLookup service_name_lookup(std::shared_ptr<WaitClock> clock) {
  // Built once, with the clock of the first call; later calls share this cache and the clock it
  // was given.
  static const auto cache = std::make_shared<NameCache>(clock);
  return {.doh_query = doh_query,
          .system_resolve = system_resolve_ipv4,
          .clock = std::move(clock),
          .cache = cache,
          .first_url = default_doh_url(1),
          .second_url = default_doh_url(2)};
}

}  // namespace kuvocore
