#pragma once
// The run task of one instance: it owns the packet path (the stack task and the
// channels around it), starts the instance's background tasks, turns every announced
// TCP connection and UDP session into a flow task, and when the packet path ends it
// stops all of them, saves the fake-address store and tells its starter.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "kuvo-common/ip_addr.h"
#include "kuvo-common/runtime/channel.h"
#include "kuvo-common/runtime/clock.h"
#include "kuvo-core/flows/fake_store_saver.h"
#include "kuvo-tun/device.h"

namespace kuvo_core {

struct Instance;

struct TunnelParams {
  std::size_t mtu = 1500;
  kuvo_common::IpAddr address;
  std::uint8_t prefix = 30;
};

struct RunEnded {};

struct RunInputs {
  TunnelParams tunnel;
  std::shared_ptr<kuvo_tun::TunDevice> device;
  // Every flow task keeps its own reference to the instance.
  std::shared_ptr<const Instance> instance;
  // One task per naive outbound (its keeper) and per hysteria2 outbound (its warm-up),
  // in the instance's outbound order; started before any flow.
  std::vector<asio::awaitable<void>> outbound_tasks;
  std::optional<FakeStoreSaving> fake_store;
  kuvo_common::runtime::Sender<RunEnded> run_ended;
  std::shared_ptr<kuvo_common::runtime::Clock> clock;  // the system's when empty
};

// Returns when the stack task has ended and everything of the run is stopped. Cancelled
// instead (reload, teardown), it stops the same tasks without the save, the log line
// and the notification.
asio::awaitable<void> run_instance(RunInputs inputs);

}  // namespace kuvo_core
