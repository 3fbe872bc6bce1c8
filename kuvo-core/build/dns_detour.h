#pragma once
// The DNS's way through an outbound: the remote resolver opens its association and,
// for truncated answers, its streams through the outbound a DNS server's detour names.
#include <memory>

#include "kuvo-net/dns/detour.h"
#include "kuvo-transport/outbound.h"

namespace kuvo_common::runtime {
class Clock;
}

namespace kuvo_core {

// A detour through `handler`. Streams get the outbound layer's connect limit on `clock`;
// an association hands on only datagrams that come from the server it was opened for.
std::shared_ptr<kuvo_net::dns::DnsDetour> make_dns_detour(kuvo_transport::OutboundHandler handler,
                                                          std::shared_ptr<kuvo_common::runtime::Clock> clock);

}  // namespace kuvo_core
