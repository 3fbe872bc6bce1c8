#pragma once
// A stand-in for the stack's side of one TCP connection and a stepped runner for flow
// tests: the test pushes the application's chunks and reads the commands the flow sent.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "kuvo-common/runtime/channel.h"
#include "kuvo-common/runtime/clock.h"
#include "kuvo-common/runtime/notify.h"
#include "kuvo-tun/packet_path.h"
#include "tests/lib/stepper.h"

namespace kuvo_core::testing {

struct StackEnd {
  kuvo_common::runtime::Sender<kuvo_tun::Bytes> data;
  kuvo_common::runtime::Receiver<kuvo_tun::TunTcpCommand> commands;
  std::shared_ptr<kuvo_tun::TcpConnShared> shared;
  std::unique_ptr<kuvo_tun::TunTcpConn> conn;

  StackEnd(kuvo_common::SocketAddr src, kuvo_common::SocketAddr dst)
      : StackEnd(src, dst, kuvo_common::runtime::channel<kuvo_tun::Bytes>(kuvo_tun::kTcpDataCapacity),
                 kuvo_common::runtime::channel<kuvo_tun::TunTcpCommand>(64)) {}

  void send(std::string_view text) { (void)data.try_send(kuvo_tun::Bytes(text.begin(), text.end())); }
  void send(kuvo_tun::Bytes bytes) { (void)data.try_send(std::move(bytes)); }
  // The application has finished sending.
  void finish() { data.close(); }

  StackEnd(kuvo_common::SocketAddr src, kuvo_common::SocketAddr dst,
           std::pair<kuvo_common::runtime::Sender<kuvo_tun::Bytes>,
                     kuvo_common::runtime::Receiver<kuvo_tun::Bytes>>
               data_channel,
           std::pair<kuvo_common::runtime::Sender<kuvo_tun::TunTcpCommand>,
                     kuvo_common::runtime::Receiver<kuvo_tun::TunTcpCommand>>
               command_channel)
      : data(std::move(data_channel.first)),
        commands(std::move(command_channel.second)),
        shared(std::make_shared<kuvo_tun::TcpConnShared>()),
        conn(std::make_unique<kuvo_tun::TunTcpConn>(src, dst, std::move(data_channel.second), shared,
                                                    std::make_shared<kuvo_common::runtime::Notify>(),
                                                    std::move(command_channel.first), 7)) {}

  // Every command queued so far; data chunks give their permit back, as the stack does
  // once a chunk is in the socket.
  std::vector<kuvo_tun::TunTcpCommand> drain() {
    std::vector<kuvo_tun::TunTcpCommand> out;
    while (auto c = commands.try_recv()) {
      if (c->kind == kuvo_tun::TcpCommandKind::Data) shared->permits.add_permits(1);
      out.push_back(std::move(*c));
    }
    return out;
  }
};

// The stack's side of one UDP session: the test sends the application's datagrams and
// reads the replies and refusals the flow put out.
struct UdpStackEnd {
  kuvo_common::runtime::Sender<kuvo_tun::Bytes> datagrams;
  kuvo_common::runtime::Receiver<kuvo_tun::TunReplyDatagram> replies;
  std::unique_ptr<kuvo_tun::TunUdpSession> session;

  UdpStackEnd(kuvo_common::SocketAddr src, kuvo_common::SocketAddr dst)
      : UdpStackEnd(src, dst, kuvo_common::runtime::channel<kuvo_tun::Bytes>(kuvo_tun::kUdpSessionCapacity),
                    kuvo_common::runtime::channel<kuvo_tun::TunReplyDatagram>(64)) {}
  UdpStackEnd(kuvo_common::SocketAddr src, kuvo_common::SocketAddr dst,
              std::pair<kuvo_common::runtime::Sender<kuvo_tun::Bytes>,
                        kuvo_common::runtime::Receiver<kuvo_tun::Bytes>>
                  data,
              std::pair<kuvo_common::runtime::Sender<kuvo_tun::TunReplyDatagram>,
                        kuvo_common::runtime::Receiver<kuvo_tun::TunReplyDatagram>>
                  reply)
      : datagrams(std::move(data.first)),
        replies(std::move(reply.second)),
        session(std::make_unique<kuvo_tun::TunUdpSession>(kuvo_tun::TunUdpSession{
            src, dst, kuvo_tun::TunUdpReply{src, dst, std::move(reply.first)}, std::move(data.second)})) {}

  void send(kuvo_tun::Bytes payload) { (void)datagrams.try_send(std::move(payload)); }
  void send(std::string_view text) { send(kuvo_tun::Bytes(text.begin(), text.end())); }
  std::vector<kuvo_tun::TunReplyDatagram> drain() {
    std::vector<kuvo_tun::TunReplyDatagram> out;
    while (auto r = replies.try_recv()) out.push_back(std::move(*r));
    return out;
  }
};

// One io_context stepped by the test thread, a manual clock, and real-time patience
// for the blocking pool.
struct Stepper : kuvo_test::Stepper {
  kuvo_common::runtime::ManualClock clock;

  void settle() { kuvo_test::Stepper::settle(32); }
  // Settles until `f` is ready, waiting briefly for work on other threads.
  template <class T>
  bool settle_until(const std::future<T>& f,
                    std::chrono::milliseconds patience = std::chrono::milliseconds(2000)) {
    const auto end = std::chrono::steady_clock::now() + patience;
    for (;;) {
      settle();
      if (f.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void advance(std::chrono::steady_clock::duration by) {
    settle();
    clock.advance(by);
    settle();
  }
};

}  // namespace kuvo_core::testing
