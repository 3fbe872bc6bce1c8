// Rule-set files: parse, then match the rules against a few flows so that the tries,
// address sets and the wildcard walk run over whatever the parser accepted.
#include <cstddef>
#include <cstdint>
#include <span>

#include "kuvo-net/router/srs_matcher.h"
#include "kuvo-net/router/srs_reader.h"

using namespace kuvo_net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto rules = parse_rule_set(std::span(data, size));
  if (!rules) return 0;
  static const char* const kNames[] = {"example.com", "a.b.example.org", "*", "x", ".", ""};
  for (const char* name : kNames) {
    FlowMeta flow{.destination = kuvo_common::TargetHost(std::string(name))};
    flow.port = 443;
    flow.source = kuvo_common::SocketAddr{kuvo_common::IpAddr::v4(10, 0, 0, 1), 5000};
    for (const auto& r : *rules) {
      (void)rule_set_rule_matches(r, flow);
      (void)rule_needs_process(r);
    }
  }
  FlowMeta by_ip{.destination = kuvo_common::TargetHost(kuvo_common::IpAddr::v4(10, 1, 2, 3))};
  for (const auto& r : *rules) (void)rule_set_rule_matches(r, by_ip);
  return 0;
}
