/*
 * Runs one tunnel from start to stop. It spawns the packet stack on the device, then turns the
 * connections and sessions the stack announces into tasks of one TaskSet, until either channel
 * closes. It then saves the fake-address store, cancels the tasks, lets go of the channels, the
 * stack and the instance, and sends RunEnded last, so its receiver knows the run has dropped its
 * own references.
 */
#include "kuvo-core/flows/instance_run.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "kuvo-common/log.h"
#include "kuvo-common/runtime/select.h"
#include "kuvo-common/runtime/task.h"
#include "kuvo-common/runtime/task_set.h"
#include "kuvo-core/flows/instance.h"
#include "kuvo-core/flows/instance_log.h"
#include "kuvo-core/flows/tcp_flow.h"
#include "kuvo-core/flows/udp_flow.h"
#include "kuvo-net/dns/fakeip/fakeip.h"
#include "kuvo-tun/stack.h"

namespace kuvo_core {

namespace rt = kuvo_common::runtime;

namespace {

// Stands in for join_next() while the set is empty, so the select below keeps three branches and
// the third cannot win. It yields bool because both arms of that conditional need one type.
asio::awaitable<bool> never_ends() {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
  co_return false;
}

}  // namespace

asio::awaitable<void> run_instance(RunInputs in) {
  auto executor = co_await asio::this_coro::executor;
  // Done before the clock is handed to the stack, the saver and the flows, which all share it.
  if (!in.clock) in.clock = std::make_shared<rt::SystemClock>();

  auto channels = kuvo_tun::make_packet_path_channels();
  channels.inputs.mtu = in.tunnel.mtu;
  channels.inputs.address = in.tunnel.address;
  channels.inputs.prefix = in.tunnel.prefix;
  channels.inputs.device = std::move(in.device);
  channels.inputs.clock = in.clock;
  auto connections = std::move(channels.connections);
  auto sessions = std::move(channels.sessions);
  // Dropping the handle cancels the stack task.
  auto stack =
      std::make_unique<rt::Task<void>>(rt::spawn(executor, kuvo_tun::stack_task(std::move(channels.inputs))));
  kInstanceLog.info("туннель поднят: {}/{}, MTU {}", in.tunnel.address.to_string(), in.tunnel.prefix,
                    in.tunnel.mtu);

  auto tasks = std::make_unique<rt::TaskSet>(executor);
  for (auto& task : in.outbound_tasks) tasks->spawn(std::move(task));
  in.outbound_tasks.clear();
  // The saver lives in the same set as the flows, so resetting the set stops it too.
  if (in.fake_store) tasks->spawn(save_fakeips_task(*in.fake_store, in.clock));

  for (bool open = true; open;) {
    // Named first: temporaries inside a co_await expression are destroyed twice by g++ 12.
    auto conn_wait = connections.recv();
    auto session_wait = sessions.recv();
    auto reap_wait = tasks->empty() ? never_ends() : tasks->join_next();
    auto won = co_await rt::select(std::move(conn_wait), std::move(session_wait), std::move(reap_wait));
    switch (won.index()) {
      case 0:
        if (auto& conn = std::get<0>(won)) {
          // Each flow gets the instance from the run's inputs, which is why in.instance is
          // released only after the loop.
          tasks->spawn(tcp_flow_task(std::move(*conn), in.instance, in.clock));
        } else {
          open = false;  // the stack task has ended
        }
        break;
      case 1:
        if (auto& session = std::get<1>(won)) {
          tasks->spawn(udp_flow(std::move(*session), in.instance));
        } else {
          open = false;
        }
        break;
      default: break;  // a task ended; its outcome does not matter here
    }
  }

  // The saver may be in the middle of its delay, and cancelling it would lose the changes it has
  // not written yet. The result is ignored because the shutdown goes on either way.
  if (in.fake_store) (void)co_await save_store(in.fake_store->store);
  kInstanceLog.info("туннель остановлен");
  tasks.reset();  // cancels every flow, keeper, warm-up and the saver
  {
    // Moved into a block so that both receivers are destroyed at its closing brace, before the
    // stack, and not at the end of the coroutine.
    auto gone_connections = std::move(connections);
    auto gone_sessions = std::move(sessions);
  }
  stack.reset();
  in.fake_store.reset();
  in.instance.reset();  // the run's own reference
  auto ended = std::move(in.run_ended);
  (void)co_await ended.send(RunEnded{});
}

}  // namespace kuvo_core
