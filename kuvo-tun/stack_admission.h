#pragma once
// Admission: what the stack does with each packet read and each flow command before
// the TCP/IP interface steps (new sockets for SYNs, UDP sessions, queued commands).
#include "kuvo-tun/packet_pool.h"
#include "kuvo-tun/stack_state.h"

namespace kuvo_tun {

// Takes one packet read from the device (the virtio-net header, if any, in front):
// queues TCP for the interface after admitting a new connection, hands UDP payloads
// to their sessions, drops the rest.
void classify_tun_packet(StackState& s, PacketBuffer packet);

// Queues a flow's command on its connection; one for a removed connection is ignored.
void apply_tcp_command(StackState& s, TunTcpCommand command);

}  // namespace kuvo_tun
