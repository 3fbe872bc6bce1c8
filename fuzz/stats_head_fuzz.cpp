// The counters endpoint's request head comes from any local process: whatever bytes
// arrive (decoded as the server decodes them), the head parses into one of its
// answers, ping targets stay within their limit, and every target parses or not.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

#include "kuvo-common/unicode_case.h"
#include "kuvo-engine/stats/stats_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kuvoengine::stats::kHeadLimit) return 0;
  const std::string head =
      kuvo_common::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const std::string_view secret : {"", "s3cret"}) {
    const auto request = kuvoengine::stats::parse_stats_request(head, secret);
    if (const auto* ping = std::get_if<kuvoengine::stats::WantPing>(&request)) {
      if (ping->targets.size() > kuvoengine::stats::kMaxPingTargets) std::abort();
      for (const auto& target : ping->targets) (void)kuvoengine::stats::parse_probe_target(target);
    }
  }
  return 0;
}
