#pragma once
// The DNS half of a build, as the instance keeps it: the fake-address store (shared with
// the flows that map fake addresses back to names), the node block list (flows remember
// refused names in it), the resolver built over both, and the bell rung after every
// change of a store that has a file (its saver waits on it).
#include <memory>

namespace kuvo_common::runtime {
class Notify;
}
namespace kuvo_net {
class FakeIpStore;
class NodeBlockList;
}  // namespace kuvo_net
namespace kuvo_net::dns {
struct DnsResolver;
}

namespace kuvo_core {

struct DnsParts {
  std::shared_ptr<kuvo_net::FakeIpStore> fake_ips;
  std::shared_ptr<kuvo_net::NodeBlockList> blocked;
  std::shared_ptr<kuvo_net::dns::DnsResolver> resolver;
  std::shared_ptr<kuvo_common::runtime::Notify> fake_ips_changed;
};

}  // namespace kuvo_core
