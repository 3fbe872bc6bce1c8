#pragma once
// A UDP flow over the naive outbound: one CONNECT stream to the UDP-over-TCP pseudo-host
// of the client's version, carrying datagram frames.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string_view>

#include "kuvo-common/engine_error.h"
#include "kuvo-common/runtime/byte_stream.h"
#include "kuvo-common/target_host.h"

namespace kuvo_transport {
class UotAssociation;
}

namespace kuvo_transport::naive {

class NaiveClient;
class NaiveStream;

inline constexpr std::string_view kUotOffText = "naive: UDP выключен (uot не задан)";

// The CONNECT stream as the frame codec sees it (UotByteStream over it).
std::unique_ptr<kuvo_common::runtime::ByteStream> uot_byte_stream(std::shared_ptr<NaiveStream> stream);

// An association to `destination`:`port`. With `connect` set (and version 2) every
// datagram goes to the destination and every reply comes from it; without it, each
// frame names its own address, so one stream serves a socket that talks to many. The
// outbound wraps it into its datagram channel.
asio::awaitable<kuvo_common::EngineResult<std::shared_ptr<UotAssociation>>> open_naive_udp(
    std::shared_ptr<NaiveClient> client, kuvo_common::TargetHost destination, std::uint16_t port,
    bool connect);

}  // namespace kuvo_transport::naive
