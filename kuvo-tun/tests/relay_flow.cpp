/*
 * Runs the stack task for tests and relays what it announces to real sockets on the upstream host.
 * run_packet_path owns the stack task and a set of flow tasks, and one loop waits for a new
 * connection, a new session or a finished flow until either announcement channel closes. A relayed
 * TCP flow spawns the upward direction and runs the downward one itself. A UDP flow does the
 * opposite: it sends upward itself and spawns the task that brings replies back.
 */
#include "kuvo-tun/tests/relay_flow.h"

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "kuvo-common/runtime/select.h"
#include "kuvo-common/runtime/task.h"
#include "kuvo-common/runtime/task_set.h"
#include "kuvo-tun/stack.h"

namespace kuvo_tun::testing {

namespace rt = kuvo_common::runtime;

namespace {

asio::ip::address to_asio(const kuvo_common::IpAddr& ip) { return asio::ip::make_address(ip.to_string()); }

// Stands in for join_next in the select, so it must have the same bool result, though the value is
// not used. The timer's deadline is the largest time point, so in practice the wait ends only by
// cancellation.
asio::awaitable<bool> never_ends() {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
  co_return false;
}

}  // namespace

asio::awaitable<void> run_packet_path(PathParams params, std::shared_ptr<TunDevice> device,
                                      std::shared_ptr<PathFlows> flows) {
  auto executor = co_await asio::this_coro::executor;
  auto channels = make_packet_path_channels();
  channels.inputs.mtu = params.mtu;
  channels.inputs.address = params.address;
  channels.inputs.prefix = params.prefix;
  channels.inputs.device = std::move(device);
  auto connections = std::move(channels.connections);
  auto sessions = std::move(channels.sessions);
  auto stack = std::make_unique<rt::Task<void>>(rt::spawn(executor, stack_task(std::move(channels.inputs))));
  auto tasks = std::make_unique<rt::TaskSet>(executor);
  for (bool open = true; open;) {
    // Named first: temporaries inside a co_await expression are destroyed twice by g++ 12.
    auto conn_wait = connections.recv();
    auto session_wait = sessions.recv();
    // With no flow to join, this branch must stay pending and leave the select to the two
    // channels.
    auto reap_wait = tasks->empty() ? never_ends() : tasks->join_next();
    // Index 2 means a flow finished. Joining it was all that was needed, so the loop just goes
    // round again.
    auto won = co_await rt::select(std::move(conn_wait), std::move(session_wait), std::move(reap_wait));
    if (won.index() == 0) {
      auto& conn = std::get<0>(won);
      if (conn) tasks->spawn(flows->tcp_flow_task(std::move(*conn)));
      // An empty result means that the channel has closed, which ends the loop even if the other
      // one is still open.
      open = conn.has_value();
    } else if (won.index() == 1) {
      auto& session = std::get<1>(won);
      if (session) tasks->spawn(flows->udp_flow(std::move(*session)));
      open = session.has_value();
    }
  }
  // Flows are cancelled before the stack task's handle is dropped, whichever channel ended the
  // loop.
  tasks.reset();
  stack.reset();
}

asio::awaitable<void> RelayFlows::tcp_flow_task(TunTcpConn conn) {
  if (event_) event_("tcp " + conn.src.to_string() + " → " + conn.dst.to_string());
  switch (conn.dst.port) {
    case kCloseAtOncePort: co_await conn.close_conn(); co_return;
    case kCloseAfterDataPort:
      (void)co_await conn.read_chunk();
      co_await conn.close_conn();
      co_return;
    case kHoldPort:
      // The chunks are discarded, but they must be read: the end of data comes only after
      // everything queued before it.
      while (co_await conn.read_chunk()) {
      }
      co_await conn.shutdown_write();
      co_return;
    default: break;
  }
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  asio::error_code ec;
  const asio::ip::tcp::endpoint target(to_asio(upstream_), conn.dst.port);
  co_await socket.async_connect(target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    co_await conn.close_conn();
    co_return;
  }
  // Holds conn and socket by reference, as down does, so the enclosing coroutine joins this task
  // before it returns.
  auto up = [&]() -> asio::awaitable<void> {
    // What is waiting goes out in one write, as the engine's relay does.
    std::vector<Bytes> chunks;
    std::vector<asio::const_buffer> buffers;
    for (;;) {
      chunks.clear();
      co_await conn.read_chunks(chunks, kTcpDataCapacity);
      if (chunks.empty()) break;
      // The buffers only point into chunks, so chunks must stay untouched until the write has
      // finished. Both are cleared and filled again on each round.
      buffers.clear();
      for (const Bytes& chunk : chunks) buffers.emplace_back(chunk.data(), chunk.size());
      asio::error_code wec;
      co_await asio::async_write(socket, buffers, asio::redirect_error(asio::use_awaitable, wec));
      if (wec) co_return;
    }
    asio::error_code sec;
    // Passes the application's end of data upstream by closing the sending half only. Replies can
    // still arrive through down.
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, sec);
  };
  auto down = [&]() -> asio::awaitable<void> {
    for (;;) {
      // A new chunk each round, since write_chunk takes the previous one by move.
      TcpChunk chunk(16384);
      asio::error_code rec;
      const std::size_t n = co_await socket.async_read_some(asio::buffer(chunk),
                                                            asio::redirect_error(asio::use_awaitable, rec));
      // An orderly end from upstream closes only the write side, so the application may go on
      // sending. Any other error closes the whole connection.
      if (rec == asio::error::eof) {
        co_await conn.shutdown_write();
        co_return;
      }
      if (rec) {
        co_await conn.close_conn();
        co_return;
      }
      // Cuts the chunk to what arrived: after a 100-byte read, 16384 becomes 100, and no zero
      // padding reaches the application.
      chunk.resize(n);
      if (!co_await conn.write_chunk(std::move(chunk))) co_return;
    }
  };
  auto up_task = rt::spawn(executor, up());
  co_await down();
  (void)co_await up_task.join();
}

asio::awaitable<void> RelayFlows::udp_flow(TunUdpSession session) {
  if (session.dst.port == kRefusedUdpPort) {
    send_udp_refusal(session.reply);
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  asio::ip::udp::socket socket(executor, session.dst.ip.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6());
  asio::error_code ec;
  socket.connect({to_asio(upstream_), session.dst.port}, ec);
  auto back = [&]() -> asio::awaitable<void> {
    // No UDP payload is longer than this, so a datagram is not cut short.
    Bytes buffer(65535);
    for (;;) {
      asio::error_code rec;
      const std::size_t n =
          co_await socket.async_receive(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, rec));
      // On a connected UDP socket this error reports an ICMP answer to an earlier send. The socket
      // still works, and later replies must get through.
      if (rec == asio::error::connection_refused) continue;
      if (rec) co_return;
      // Port 0: the reply seems to come from what the application sent to.
      if (!send_udp_reply(session.reply, {session.dst.ip, 0}, Bytes(buffer.begin(), buffer.begin() + n)))
        co_return;
    }
  };
  auto back_task = rt::spawn(executor, back());
  while (auto datagram = co_await session.datagrams.recv()) {
    if (event_)
      event_("udp " + session.src.to_string() + " → " + session.dst.to_string() + " " +
             std::to_string(datagram->size()));
    asio::error_code sec;
    // A failed send loses this datagram alone, as a network might, and the session continues.
    co_await socket.async_send(asio::buffer(*datagram), asio::redirect_error(asio::use_awaitable, sec));
  }
  // Once the session's channel has closed, nothing else would end a task that is waiting in
  // async_receive.
  back_task.abort();
}

}  // namespace kuvo_tun::testing
