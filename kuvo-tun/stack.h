#pragma once
// The stack task: carries every packet between the TUN device and the engine. It
// reads packets, classifies them, drives the user-space TCP/IP stack, relays each TCP
// connection's bytes to and from its flow task, and writes back what the applications
// must receive. Everything here runs on this one task and needs no locks.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "kuvo-common/ip_addr.h"
#include "kuvo-common/runtime/channel.h"
#include "kuvo-common/runtime/clock.h"
#include "kuvo-common/runtime/notify.h"
#include "kuvo-tun/device.h"
#include "kuvo-tun/packet_path.h"

namespace kuvo_tun {

struct StackInputs {
  std::size_t mtu = 1500;
  kuvo_common::IpAddr address;
  std::uint8_t prefix = 30;
  std::shared_ptr<TunDevice> device;
  kuvo_common::runtime::Sender<TunTcpConn> tcp_announce;
  kuvo_common::runtime::Sender<TunUdpSession> udp_announce;
  kuvo_common::runtime::Sender<TunReplyDatagram> reply_sender;
  kuvo_common::runtime::Receiver<TunReplyDatagram> replies;
  kuvo_common::runtime::Sender<TunTcpCommand> command_sender;
  kuvo_common::runtime::Receiver<TunTcpCommand> commands;
  // Rung by whoever sends on the two channels above: the stack waits on it alone.
  std::shared_ptr<kuvo_common::runtime::Notify> wake;
  // The monotonic clock (the system's unless a test brings its own); must outlive the task.
  std::shared_ptr<kuvo_common::runtime::Clock> clock;
};

// Runs until the TUN device fails (a read error, or a write that meets a broken pipe)
// or the task is cancelled. Ending on its own, it drops every connection and session
// without writing anything: their channels close, so each flow sees its end and the
// starter sees the announcements end. Cancelled (a reload or a stop), it first resets
// every connection that got past its handshake, written without waiting (a full device
// loses them).
asio::awaitable<void> stack_task(StackInputs inputs);

// Keeps up to 16 MiB of freed heap per thread instead of handing it back to the system
// (process-wide): the stack and the flows free each other's chunks on two workers.
// Called once where the runtime is made.
void keep_worker_heaps();

// Channels of one packet path, created by whoever starts the stack task.
struct PacketPathChannels {
  StackInputs inputs;  // channel ends for the stack (device, addresses and clock left to fill)
  kuvo_common::runtime::Receiver<TunTcpConn> connections;
  kuvo_common::runtime::Receiver<TunUdpSession> sessions;
};
PacketPathChannels make_packet_path_channels();

}  // namespace kuvo_tun
