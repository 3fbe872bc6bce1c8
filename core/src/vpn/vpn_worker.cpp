/*
 * Queues orders from the request threads and carries them out one at a time on a detached worker
 * thread. Each order carries the sending end of a reply channel, on whose other end the requester
 * blocks; orders that are passed over are answered superseded. The queue, the stopping flag and
 * worker_running change only under the service's mutex, which is released before the driver is
 * called or an answer is sent.
 */
#include "core/src/vpn/vpn_worker.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <thread>

#include "core/src/log/service_log.h"

namespace kuvocore {

namespace {

constexpr std::string_view kStopping = "⏳ Полная остановка VPN и очистка системных маршрутов...";
constexpr std::string_view kRestored = "✅ Настройки сети успешно восстановлены.";
constexpr std::string_view kCaughtFault = "перехвачена паника: {}";
constexpr std::string_view kUnknownCause = "неизвестная причина";
constexpr std::string_view kWorkerFault = "внутренняя ошибка ядра: {}";

// The disconnected state is announced only after the stop and the clean-up have returned; if
// either throws, fault_reply reports instead.
OrderReply disconnect(VpnService& vpn) {
  log_vpn(kStopping);
  ++vpn.attempt_counter;
  vpn.tunnel->stop_run(vpn);
  vpn.withdraw_problem();
  vpn.tunnel->cleanup_orphans(vpn);
  vpn.events.emit_state(TunnelState::Disconnected, std::string(kRestored));
  log_vpn(kRestored);
  return OrderOk{};
}

OrderReply carry_out(VpnService& vpn, const VpnOrder& order) {
  switch (order.kind) {
    case OrderKind::Connect: return vpn.tunnel->bring_up(vpn, order);
    case OrderKind::Reload: return vpn.tunnel->reload(vpn, order);
    case OrderKind::Disconnect: return disconnect(vpn);
  }
  // Reached only by a kind outside the three enumerators, which is treated as a disconnect.
  return disconnect(vpn);
}

// A programming error inside an order's work fails that order only; the newer order,
// when one waits, reports for itself.
OrderReply fault_reply(VpnService& vpn, std::string_view cause) {
  // Empty for a thrown value that is no std::exception, and for an exception without a text.
  if (cause.empty()) cause = kUnknownCause;
  log_vpn(fmt::format(fmt::runtime(kCaughtFault), cause));
  std::string message = fmt::format(fmt::runtime(kWorkerFault), cause);
  if (!vpn.order_waiting()) {
    const std::string shown = fmt::format("❌ {}", message);
    vpn.events.emit_state(TunnelState::Disconnected, shown);
    log_vpn(shown);
  }
  return TunnelFailure{"", std::move(message)};
}

OrderReply carry_out_guarded(VpnService& vpn, const VpnOrder& order) {
  // An exception that left the worker's thread would end the whole process, so everything is
  // caught here and turned into an answer.
  try {
    return carry_out(vpn, order);
  } catch (const std::exception& fault) {
    return fault_reply(vpn, fault.what());
  } catch (...) {
    return fault_reply(vpn, "");
  }
}

// The service's own stop when it waits (nothing may overtake it), else the newest.
std::size_t order_to_carry_out(const std::vector<VpnOrder>& orders) {
  // With a connect, the service's stop and a disconnect waiting, this picks index 1; without a
  // stop among three, index 2. The list must not be empty, or the subtraction below would wrap.
  for (std::size_t i = 0; i < orders.size(); ++i) {
    if (orders[i].service_stop) return i;
  }
  return orders.size() - 1;
}

bool brings_tunnel_up(const VpnOrder& order) { return order.kind != OrderKind::Disconnect; }

OrderReply queue_order(const std::shared_ptr<VpnService>& vpn, VpnOrder order) {
  auto [sender, receiver] = make_reply_channel();
  order.reply = std::move(sender);
  // Read now, because the order is moved into the queue further down.
  const bool stop = order.service_stop;
  std::vector<VpnOrder> dropped;
  bool start_worker = false;
  {
    const std::lock_guard hold(vpn->mutex);
    WorkerState& state = vpn->state;
    if (stop) {
      state.stopping = true;
      // Orders that would bring the tunnel up are answered superseded; the rest keep
      // their order. (No std::stable_partition: libstdc++'s uses the deprecated
      // get_temporary_buffer, an error under clang.)
      std::vector<VpnOrder> kept;
      // From connect, disconnect, reload, the disconnect stays in the queue and the other two go
      // to dropped.
      for (VpnOrder& queued : state.queue) {
        (brings_tunnel_up(queued) ? dropped : kept).push_back(std::move(queued));
      }
      state.queue = std::move(kept);
    } else if (state.stopping && brings_tunnel_up(order)) {
      return OrderSuperseded{};
    }
    state.queue.push_back(std::move(order));
    // The flag is taken under the same lock that guards the push, so of several threads queueing
    // at once only one starts a worker.
    start_worker = !std::exchange(state.worker_running, true);
  }
  for (VpnOrder& old : dropped) old.reply.send(OrderSuperseded{});
  // The thread gets its own shared pointer, which keeps the service alive until the worker ends.
  if (start_worker) std::thread(vpn_worker, vpn).detach();
  return receiver.wait();
}

}  // namespace

void vpn_worker(std::shared_ptr<VpnService> vpn) {
  for (;;) {
    std::vector<VpnOrder> orders;
    {
      const std::lock_guard hold(vpn->mutex);
      // Finding the queue empty and clearing the flag happen under one lock. Otherwise an order
      // queued in between would see a running worker, start none, and wait forever.
      if (vpn->state.queue.empty()) {
        vpn->state.worker_running = false;
        return;
      }
      // Takes the whole batch and leaves an empty queue; orders that arrive during the work are
      // judged together in the next round.
      orders.swap(vpn->state.queue);
    }
    // Only the newest order counts (the user's last choice), unless the service stops.
    const std::size_t chosen = order_to_carry_out(orders);
    for (std::size_t i = 0; i < orders.size(); ++i) {
      // Answered before the chosen order runs, so their requesters need not sit through a long
      // bring-up.
      if (i != chosen) orders[i].reply.send(OrderSuperseded{});
    }
    VpnOrder& order = orders[chosen];
    order.reply.send(carry_out_guarded(*vpn, order));
  }
}

OrderReply submit_order(const std::shared_ptr<VpnService>& vpn, VpnOrder order) {
  // Clears whatever the caller set: only stop_order may queue an order that nothing overtakes.
  order.service_stop = false;
  return queue_order(vpn, std::move(order));
}

OrderReply disconnect_order(const std::shared_ptr<VpnService>& vpn) {
  VpnOrder order;
  order.kind = OrderKind::Disconnect;
  return submit_order(vpn, std::move(order));
}

OrderReply stop_order(const std::shared_ptr<VpnService>& vpn) {
  VpnOrder order;
  order.kind = OrderKind::Disconnect;
  order.service_stop = true;
  return queue_order(vpn, std::move(order));
}

}  // namespace kuvocore
