#pragma once
// The instance build: a typed document becomes the working parts of a running engine.
// Every value the document carries only as text (addresses, keys, pins) is checked
// here; a document that cannot work is refused with one EngineError. The tags of the
// outbounds are used only while building: the parts hold positions.
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kuvo-common/engine_error.h"
#include "kuvo-core/build/build_context.h"
#include "kuvo-core/build/dns_parts.h"
#include "kuvo-core/config/config.h"
#include "kuvo-net/router/rules.h"
#include "kuvo-transport/hysteria2_settings.h"
#include "kuvo-transport/naive_settings.h"
#include "kuvo-transport/outbound.h"

namespace kuvo_core {

struct InstanceParts {
  std::vector<kuvo_transport::OutboundHandler> outbounds;  // a rule names an outbound by position
  std::shared_ptr<const kuvo_net::Router> router;
  bool sniffing = false;  // some route rule needs the flow's name from its first bytes
  DnsParts dns;
};

// A node outbound's checked settings, before its transport client is made.
using NodeSettings = std::variant<kuvo_transport::NaiveSettings, kuvo_transport::Hysteria2Settings>;

struct NodeOutbound {
  std::size_t position = 0;
  std::string tag;
  NodeSettings settings;
};

// The first step: handlers in document order plus the implicit direct, the tag map
// (the later of two equal tags wins) and the decoded settings of the node outbounds.
// A naive handler holds its client from here on: the DNS step copies handlers.
struct OutboundPlan {
  std::vector<kuvo_transport::OutboundHandler> handlers;
  std::unordered_map<std::string, std::size_t> positions;
  std::vector<NodeOutbound> nodes;
};

kuvo_common::EngineResult<OutboundPlan> plan_outbounds(const config::Config& config,
                                                       const BuildContext& context);

// The checks and decoding of one node outbound.
kuvo_common::EngineResult<kuvo_transport::NaiveSettings> naive_settings(const config::Outbound& outbound);
kuvo_common::EngineResult<kuvo_transport::Hysteria2Settings> hysteria2_settings(
    const config::Outbound& outbound);

// The naive generator seed: nanoseconds since 1970 with the lowest bit set, or a fixed
// odd constant for a clock that reads before 1970.
std::uint64_t padding_seed(std::chrono::system_clock::time_point now);

// The lenient base64 of REALITY keys and pins: both alphabets at once, "=", CR and LF
// skipped anywhere, leftover bits dropped.
std::optional<std::vector<std::uint8_t>> decode_reality_base64(std::string_view text);

kuvo_common::EngineResult<InstanceParts> build_instance(const std::shared_ptr<const config::Config>& config,
                                                        const std::shared_ptr<const BuildContext>& context);

}  // namespace kuvo_core
