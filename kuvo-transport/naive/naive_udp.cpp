/*
 * Carries UDP datagrams over a CONNECT stream. The stream is opened to the pseudo-host of the
 * configured version, wrapped as a byte stream and given to an association that does the framing.
 */
#include "kuvo-transport/naive/naive_udp.h"

#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-transport/naive/naive_client.h"
#include "kuvo-transport/naive/naive_stream.h"
#include "kuvo-transport/naive/uot_byte_stream.h"
#include "kuvo-transport/uot/uot_association.h"
#include "kuvo-transport/uot/uot_session.h"

namespace kuvo_transport::naive {

using kuvo_common::EngineError;
using kuvo_common::EngineResult;
using kuvo_common::TargetHost;

std::unique_ptr<kuvo_common::runtime::ByteStream> uot_byte_stream(std::shared_ptr<NaiveStream> stream) {
  return std::make_unique<UotByteStream<NaiveStream>>(std::move(stream));
}

asio::awaitable<EngineResult<std::shared_ptr<UotAssociation>>> open_naive_udp(
    std::shared_ptr<NaiveClient> client, TargetHost destination, std::uint16_t port, bool connect) {
  const UotSetting setting = client->uot();
  // Refused before a stream is opened, so a client without UDP support costs the pool nothing.
  if (!setting.enabled) co_return std::unexpected(EngineError::other(std::string(kUotOffText)));
  const UotVersion version = uot_version_of(setting.version);
  auto stream =
      co_await open_naive_stream(client, kuvo_common::parse_target_host(uot_host(version)), kUotPort);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  // The real destination goes only to the association; the CONNECT request named the pseudo-host.
  // The association takes over the wrapped stream.
  co_return std::make_shared<UotAssociation>(uot_byte_stream(std::move(*stream)), version, connect,
                                             std::move(destination), port);
}

}  // namespace kuvo_transport::naive
