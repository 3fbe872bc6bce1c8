#include "kuvo-transport/naive/naive_udp.h"

#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-transport/naive/naive_client.h"
#include "kuvo-transport/naive/naive_stream.h"
#include "kuvo-transport/uot/uot_association.h"
#include "kuvo-transport/uot/uot_session.h"

namespace kuvo_transport::naive {

using kuvo_common::EngineError;
using kuvo_common::EngineResult;
using kuvo_common::IoError;
using kuvo_common::TargetHost;

namespace {

class UotByteStream final : public kuvo_common::runtime::ByteStream {
 public:
  explicit UotByteStream(std::shared_ptr<NaiveStream> stream) : stream_(std::move(stream)) {}

  asio::awaitable<std::expected<std::size_t, IoError>> read_some(std::span<std::uint8_t> buffer) override {
    co_return co_await stream_->read_some(buffer);
  }
  asio::awaitable<std::expected<std::size_t, IoError>> write_some(
      std::span<const std::uint8_t> bytes) override {
    auto taken = co_await stream_->write_some(bytes);
    if (!taken) co_return taken;
    // The padded writer may keep the end of a frame back until the next write; a
    // datagram must leave now.
    if (auto flushed = co_await stream_->flush(); !flushed)
      co_return std::unexpected(std::move(flushed.error()));
    co_return taken;
  }
  asio::awaitable<std::expected<void, IoError>> shutdown() override {
    co_return co_await stream_->shutdown();
  }

 private:
  std::shared_ptr<NaiveStream> stream_;
};

}  // namespace

std::unique_ptr<kuvo_common::runtime::ByteStream> uot_byte_stream(std::shared_ptr<NaiveStream> stream) {
  return std::make_unique<UotByteStream>(std::move(stream));
}

asio::awaitable<EngineResult<UdpAssociation>> open_naive_udp(std::shared_ptr<NaiveClient> client,
                                                             TargetHost destination, std::uint16_t port,
                                                             bool connect) {
  const UotSetting setting = client->uot();
  if (!setting.enabled) co_return std::unexpected(EngineError::other(std::string(kUotOffText)));
  const UotVersion version = uot_version_of(setting.version);
  auto stream =
      co_await open_naive_stream(client, kuvo_common::parse_target_host(uot_host(version)), kUotPort);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return UdpAssociation(std::make_shared<UotAssociation>(uot_byte_stream(std::move(*stream)), version,
                                                            connect, std::move(destination), port));
}

}  // namespace kuvo_transport::naive
