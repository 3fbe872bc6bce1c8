// A datagram sent over a naive UDP association leaves whole at once, even when the
// stream under the padded writer keeps what it is given until it is flushed.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-transport/naive/uot_byte_stream.h"
#include "kuvo-transport/outbound.h"
#include "kuvo-transport/uot/uot_association.h"
#include "tests/lib/run_coro.h"

namespace kuvo_transport::naive {
namespace {

using kuvo_common::IoError;
using kuvo_common::IpAddr;
using kuvo_common::TargetHost;
using kuvo_test::run_coro;
using Bytes = std::vector<std::uint8_t>;

// A naive stream whose writes reach the node only when flushed, as a padded frame that
// the writer still holds back.
struct HoldingStream {
  Bytes held;
  Bytes sent;

  asio::awaitable<std::expected<std::size_t, IoError>> read_some(std::span<std::uint8_t>) { co_return 0; }
  asio::awaitable<std::expected<std::size_t, IoError>> write_some(std::span<const std::uint8_t> bytes) {
    held.insert(held.end(), bytes.begin(), bytes.end());
    co_return bytes.size();
  }
  asio::awaitable<std::expected<void, IoError>> flush() {
    sent.insert(sent.end(), held.begin(), held.end());
    held.clear();
    co_return std::expected<void, IoError>{};
  }
  asio::awaitable<std::expected<void, IoError>> shutdown() { co_return co_await flush(); }
};

bool ends_with(const Bytes& bytes, std::string_view tail) {
  return bytes.size() >= tail.size() && std::equal(tail.begin(), tail.end(), bytes.end() - tail.size());
}

TEST(NaiveUdpTest, EachDatagramLeavesWholeWithoutWaitingForTheNext) {
  const TargetHost server(IpAddr::v4(192, 0, 2, 53));
  for (const UotVersion version : {UotVersion::V1, UotVersion::V2}) {
    SCOPED_TRACE(static_cast<int>(version));
    auto stream = std::make_shared<HoldingStream>();
    UdpAssociation association(std::make_shared<UotAssociation>(
        std::make_unique<UotByteStream<HoldingStream>>(stream), version, true, server, 53));
    for (const std::string_view datagram : {"first query", "second"}) {
      const Bytes payload(datagram.begin(), datagram.end());
      ASSERT_TRUE(run_coro(udp_send_to(association, server, 53, payload)).has_value());
      EXPECT_TRUE(stream->held.empty());
      EXPECT_TRUE(ends_with(stream->sent, datagram)) << datagram;
    }
  }
}

}  // namespace
}  // namespace kuvo_transport::naive
