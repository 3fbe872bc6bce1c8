#pragma once
// The simulated path between the two nodes: per direction a fixed delay, loss (chosen
// datagrams by index, or at random), reordering, duplication and a bottleneck with a
// queue. Random choices come from the simulator's seeded generator, so a run repeats.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "kuvo-quic/tests/sim/sim_node.h"

namespace kuvo_quic::sim {

struct LinkDirection {
  SimTime delay = std::chrono::milliseconds(10);
  // Indexes (from 0, counted in this direction) of datagrams the link loses.
  std::vector<std::size_t> drop;
  double loss_rate = 0.0;
  // A reordered datagram is held `reorder_delay` longer, so later ones overtake it.
  double reorder_rate = 0.0;
  SimTime reorder_delay = std::chrono::milliseconds(5);
  double duplicate_rate = 0.0;
  // The bottleneck: bits per second (none: unlimited) and the bytes its queue holds
  // before it drops arrivals at the tail.
  std::optional<std::uint64_t> rate_bps;
  std::size_t queue_bytes = 64 * 1024;
};

struct LinkConfig {
  LinkDirection to_server;
  LinkDirection to_client;
  std::uint64_t seed = 1;
};

enum class Direction : std::uint8_t { ToServer, ToClient };

// What the link did with one datagram a node handed it.
enum class Fate : std::uint8_t { Delivered, Dropped, QueueFull, Duplicated };

struct DatagramRecord {
  std::size_t index;  // in its direction, from 0
  SimTime sent;
  std::size_t size;
  Fate fate;
};

struct DirectionCounters {
  std::size_t datagrams = 0;
  std::uint64_t bytes = 0;
  std::size_t dropped = 0;  // lost on purpose or at the full queue
  std::size_t duplicated = 0;
  std::size_t delivered = 0;  // arrivals, duplicates included
  std::vector<DatagramRecord> records;
};

}  // namespace kuvo_quic::sim
