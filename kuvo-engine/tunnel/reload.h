#pragma once
// Changing a running tunnel without taking its interface down: a new document
// (reload_tunnel) or a new way out of the machine (on_egress_change).
#include <asio/awaitable.hpp>
#include <expected>
#include <string>

#include "kuvo-engine/tunnel/start_tunnel.h"

namespace kuvoengine {

inline constexpr std::string_view kTunnelAddressChanged = "адрес туннеля сменился — нужен полный перезапуск";
inline constexpr std::string_view kFakeRangeChanged = "fake IP range changed — full restart required";

// Replaces the instance (and the counters endpoint) with one built from the document
// at `path`. Until the new instance is built and checked nothing of the tunnel changes
// (the node-address map keeps names resolved on the way). Routes are made again when
// the node addresses changed or `egress_changed`, on a tunnel that routes.
asio::awaitable<std::expected<void, StartFailure>> reload_tunnel(std::string path, ActiveTunnel& tunnel,
                                                                 bool egress_changed,
                                                                 kuvo_common::runtime::Clock& clock);

// Looks at the current default route and reloads from `path` when it moved (or came
// back). Writes no status line; the caller retries a failure.
asio::awaitable<std::expected<void, StartFailure>> on_egress_change(std::string path, ActiveTunnel& tunnel,
                                                                    kuvo_common::runtime::Clock& clock);

}  // namespace kuvoengine
