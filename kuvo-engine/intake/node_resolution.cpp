/*
 * Asks the resolver for each name, picks one address per name and merges the result with the
 * remembered addresses. resolve_node_names reports a name without an answer as an empty entry, and
 * settle_from_outcome fills such gaps from memory. The final map covers every requested name, or
 * the call fails as a whole.
 */
#include "kuvo-engine/intake/node_resolution.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "kuvo-common/log.h"

namespace kuvoengine {
namespace {

constexpr kuvo_common::Logger kResolutionLog{"kuvoengine::resolve"};
constexpr const char* kLookupPort = "443";

struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

std::optional<kuvo_common::IpAddr> ip_of(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    // Copied out instead of cast, which avoids reading the generic sockaddr through a pointer of
    // another type.
    sockaddr_in v4;
    std::memcpy(&v4, address, sizeof v4);
    // The socket structure holds network byte order, while is_fake_range_address compares
    // host-order values.
    return kuvo_common::IpAddr::v4(ntohl(v4.sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    kuvo_common::IpAddr::V6Bytes bytes;
    std::memcpy(bytes.data(), v6.sin6_addr.s6_addr, bytes.size());
    return kuvo_common::IpAddr::v6(bytes);
  }
  return std::nullopt;
}

}  // namespace

std::vector<kuvo_common::IpAddr> system_lookup(const std::string& name) {
  std::vector<kuvo_common::IpAddr> answers;
  if (name.find('\0') != std::string::npos) return answers;  // cannot reach the resolver
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may return the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  if (getaddrinfo(name.c_str(), kLookupPort, &hints, &raw) != 0) return answers;
  // Owns the list from here on, so it is freed on every way out; the loop below only borrows it.
  const std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  for (const addrinfo* entry = raw; entry; entry = entry->ai_next) {
    if (!entry->ai_addr) continue;
    if (const auto ip = ip_of(entry->ai_addr)) answers.push_back(*ip);
  }
  return answers;
}

NodeResolution resolve_node_names(const std::vector<std::string>& names, const AddressLookup& lookup) {
  NodeResolution result;
  result.reserve(names.size());
  for (const auto& name : names) {
    const auto answers = lookup(name);
    std::optional<kuvo_common::IpAddr> taken;
    const auto v4 = std::find_if(answers.begin(), answers.end(), [](const auto& a) { return a.is_v4(); });
    if (v4 != answers.end()) {
      taken = *v4;
    } else if (!answers.empty()) {
      taken = answers.front();
    }
    // Checked after the choice: if the first IPv4 answer is in the fake range, the name ends
    // without an address and the other answers are not tried.
    if (taken && is_fake_range_address(*taken)) {
      kResolutionLog.error("имя ноды «{}» разрешилось в подставной адрес {} — ответ отвергнут", name,
                           taken->to_string());
      taken.reset();
    }
    result.push_back({name, taken});
  }
  return result;
}

std::expected<NodeAddressMap, IntakeError> settle_from_outcome(
    ResolutionOutcome outcome, const std::vector<std::string>& names,
    const std::optional<std::filesystem::path>& node_file, RememberedNodes remembered) {
  // Emptying the map here is enough to switch the fallback off, since the last loop then finds
  // nothing in it.
  if (!node_file) remembered.clear();
  NodeAddressMap settled;
  if (auto* failed = std::get_if<ResolutionFailed>(&outcome)) {
    return std::unexpected(
        IntakeError{IntakeErrorKind::Create, fmt::format("разрешение имён: {}", failed->text)});
  }
  // Nothing is settled in this case, so the loop over `names` has to find every one of them in
  // memory.
  if (std::holds_alternative<ResolverSilent>(outcome)) {
    kResolutionLog.warn("системный резолвер молчит — берём запомненные адреса");
  } else {
    for (const auto& [name, address] : std::get<NodeResolution>(outcome)) {
      if (!address) {
        kResolutionLog.warn("имя ноды «{}» не разрешилось — поищем запомненное", name);
        continue;
      }
      kResolutionLog.info("нода «{}» — это {}", name, address->to_string());
      settled.insert_or_assign(name, *address);
      if (!node_file) continue;
      const auto known = remembered.find(name);
      // An unchanged address causes no write, so a run with the same answers leaves the file
      // alone.
      if (known != remembered.end() && known->second == *address) continue;
      remembered.insert_or_assign(name, *address);
      // The whole map is saved, so names remembered earlier but not asked for now stay in the
      // file.
      save_remembered_nodes(*node_file, remembered);
    }
  }

  // With names a and b where only a was answered, a is skipped here and b takes its remembered
  // address; if b has none, the result is an error even though a was settled.
  for (const auto& name : names) {
    if (settled.contains(name)) continue;
    const auto known = remembered.find(name);
    if (known == remembered.end()) {
      return std::unexpected(
          IntakeError{IntakeErrorKind::Create, fmt::format("имя ноды «{}» не разрешилось", name)});
    }
    kResolutionLog.info("нода «{}» — запомненный адрес {}", name, known->second.to_string());
    settled.insert_or_assign(name, known->second);
  }
  return settled;
}

}  // namespace kuvoengine
