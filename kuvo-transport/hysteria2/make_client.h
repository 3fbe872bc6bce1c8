#pragma once
// A hysteria2 outbound's client as the instance build makes it: its own UDP socket in
// the node's family, taken out of the tunnel, with large buffers and optional
// obfuscation; a QUIC endpoint on it; the TLS configuration of the node.
#include <asio/any_io_executor.hpp>

#include <memory>

#include "kuvo-common/engine_error.h"
#include "kuvo-common/runtime/clock.h"
#include "kuvo-quic/transport_settings.h"
#include "kuvo-transport/hysteria2/client.h"
#include "kuvo-transport/hysteria2_settings.h"

namespace kuvo_transport {

// What the socket asks for each way; the kernel may give less.
inline constexpr int kHysteria2SocketBuffer = 4 * 1024 * 1024;

// The transport settings of every connection of a client. A configured upload rate
// paces sending with the rate controller at that rate; without one the connections keep
// the default controller. Fixed here: nothing the node answers changes it.
kuvo_quic::TransportSettings hysteria2_transport_settings(const Hysteria2Settings& settings);

// Runs its connections on `executor` and times attempts on `clock` (the system's when
// null; else outliving the client).
kuvo_common::EngineResult<std::shared_ptr<Hysteria2Client>> make_hysteria2_client(
    const Hysteria2Settings& settings, asio::any_io_executor executor, kuvo_common::runtime::Clock* clock);

// The receive and send buffer sizes the socket of `fd` holds, as the kernel reports them.
struct SocketBuffers {
  int receive = 0;
  int send = 0;
};
// Asks for `size` each way: forced first (it passes the system's cap with CAP_NET_ADMIN),
// else the plain option; failures are ignored.
SocketBuffers enlarge_socket_buffers(int fd, int size);

}  // namespace kuvo_transport
