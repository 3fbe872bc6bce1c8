/*
 * Moves datagrams between two polled nodes by jumping a virtual clock from one event to the next.
 * run_until drains both nodes through flush into send, which settles a datagram's fate and puts
 * its copies in in_flight_; step_to then advances now_, hands over what has arrived and fires due
 * timeouts. One generator and one order counter serve both directions, so changing the sequence of
 * calls or draws changes what a seed produces.
 */
#include "kuvo-quic/tests/sim/simulator.h"

#include <algorithm>
#include <array>

namespace kuvo_quic::sim {

namespace {
// SimNode promises room for at least this much.
constexpr std::size_t kDatagramBuffer = 1500;
// A node that keeps asking for a timeout in the past without progress would spin the
// loop at one instant for ever; this many steps at one instant end the run instead.
constexpr int kStepsPerInstant = 100000;
// Duplicates arrive just after the original.
constexpr SimTime kDuplicateGap{1000};
}  // namespace

Simulator::Simulator(SimNode& client, SimNode& server, LinkConfig config)
    : client_(client), server_(server), random_(config.seed) {
  to_server_.link = std::move(config.to_server);
  to_client_.link = std::move(config.to_client);
}

// A zero or negative rate returns before drawing, so a feature that is off leaves the random
// sequence to the others.
bool Simulator::chance(double rate) {
  if (rate <= 0.0) return false;
  return std::uniform_real_distribution<double>(0.0, 1.0)(random_) < rate;
}

void Simulator::send(Direction direction, std::span<const std::uint8_t> bytes) {
  Side& s = side(direction);
  DatagramRecord record{s.counters.datagrams, now_, bytes.size(), Fate::Delivered};
  ++s.counters.datagrams;
  s.counters.bytes += bytes.size();

  const auto& drop = s.link.drop;
  SimTime departure = now_;
  if (std::find(drop.begin(), drop.end(), record.index) != drop.end() || chance(s.link.loss_rate)) {
    record.fate = Fate::Dropped;
  } else if (s.link.rate_bps) {
    while (!s.queued.empty() && s.queued.front().first <= now_) s.queued.pop_front();
    // What remains in the queue departs after now_, and its size counts in full until then.
    std::size_t held = 0;
    for (const auto& [at, size] : s.queued) held += size;
    if (held + bytes.size() > s.link.queue_bytes) {
      record.fate = Fate::QueueFull;
    } else {
      // 1200 bytes at 20 Mbit/s take 480 µs, starting when the previous datagram has left. The
      // rate must not be zero.
      const auto serialise = SimTime(bytes.size() * 8 * 1'000'000'000ULL / *s.link.rate_bps);
      departure = std::max(now_, s.busy_until) + serialise;
      s.busy_until = departure;
      s.queued.emplace_back(departure, bytes.size());
    }
  }
  if (record.fate == Fate::Dropped || record.fate == Fate::QueueFull) {
    ++s.counters.dropped;
  } else {
    SimTime at = departure + s.link.delay;
    if (chance(s.link.reorder_rate)) at += s.link.reorder_delay;
    in_flight_.push({at, order_++, direction, {bytes.begin(), bytes.end()}});
    ++s.counters.delivered;
    if (chance(s.link.duplicate_rate)) {
      record.fate = Fate::Duplicated;
      in_flight_.push({at + kDuplicateGap, order_++, direction, {bytes.begin(), bytes.end()}});
      ++s.counters.duplicated;
      ++s.counters.delivered;
    }
  }
  // The fate is settled by now, so the tap's record carries it.
  if (tap_) tap_(direction, record, bytes);
  s.counters.records.push_back(record);
}

void Simulator::inject(Direction direction, std::span<const std::uint8_t> bytes, SimTime after) {
  in_flight_.push({now_ + after, order_++, direction, {bytes.begin(), bytes.end()}});
}

void Simulator::flush(SimNode& node, Direction direction) {
  std::array<std::uint8_t, kDatagramBuffer> buffer;
  while (const std::size_t size = node.poll_transmit(now_, buffer)) {
    send(direction, std::span(buffer.data(), size));
  }
}

std::optional<SimTime> Simulator::next_event() const {
  std::optional<SimTime> next;
  auto consider = [&](std::optional<SimTime> at) {
    if (at && (!next || *at < *next)) next = at;
  };
  if (!in_flight_.empty()) consider(in_flight_.top().at);
  consider(client_.next_timeout());
  consider(server_.next_timeout());
  return next;
}

void Simulator::step_to(SimTime at) {
  now_ = std::max(now_, at);
  while (!in_flight_.empty() && in_flight_.top().at <= now_) {
    // pop() destroys the element, so the arrival is copied out before its bytes are handed over.
    Arrival arrival = in_flight_.top();
    in_flight_.pop();
    receiver(arrival.direction).handle_datagram(now_, arrival.bytes);
  }
  // The timeouts are read after the arrivals, since a datagram can move or clear a timer.
  if (auto at_client = client_.next_timeout(); at_client && *at_client <= now_) client_.handle_timeout(now_);
  if (auto at_server = server_.next_timeout(); at_server && *at_server <= now_) server_.handle_timeout(now_);
}

bool Simulator::run_until(const std::function<bool()>& done, SimTime limit) {
  SimTime instant = now_;
  int steps_at_instant = 0;
  for (;;) {
    flush(client_, Direction::ToServer);
    flush(server_, Direction::ToClient);
    if (done()) return true;
    const auto next = next_event();
    if (!next) return false;
    // An event exactly at limit still runs. A later one leaves the clock at limit, and done() is
    // asked again because it may depend on the time.
    if (*next > limit) {
      now_ = std::max(now_, limit);
      return done();
    }
    if (*next <= instant) {
      if (++steps_at_instant > kStepsPerInstant) return false;
    } else {
      instant = *next;
      steps_at_instant = 0;
    }
    step_to(*next);
  }
}

void Simulator::run_for(SimTime span) {
  const SimTime end = now_ + span;
  run_until([] { return false; }, end);
  // run_until can return early when nothing is pending, so the clock is moved to end here.
  now_ = std::max(now_, end);
}

}  // namespace kuvo_quic::sim
