// A channel made from the outbound's cdn settings: its base URL, its parts working
// together, and a node key that gives no secret.
#include "kuvo-transport/cdn/channel.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "kuvo-transport/cdn/cdn_texts.h"
#include "kuvo-transport/cdn/tests/test_node.h"

namespace kuvo_transport::cdn {
namespace {

using namespace std::chrono_literals;

// Multiples of 17 give bytes with two equal digits, from 00 to 15 * 17 = 255, ff, so a swapped
// byte would show. The prefix goes in as it stands: with an empty one, no slash is put between the
// host and the id.
TEST(CdnChannel, BaseUrlNamesTheSession) {
  SessionId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(cdn_base_url("cdn.example", "/video/", id),
            "https://cdn.example/video/00112233445566778899aabbccddeeff/");
  EXPECT_EQ(cdn_base_url("cdn.example", "", SessionId{}),
            "https://cdn.example00000000000000000000000000000000/");
}

TEST(CdnChannel, PartsCarryTheStreamBothWays) {
  asio::io_context io{1};  // outlives the parts, whose queues wake the pump on it
  testing::TestNode node;
  CdnChannelSettings settings;
  settings.host = "edge.example";
  settings.prefix = "/s/";
  settings.node_key = node.static_key.public_key;
  const CdnSessionSeed seed = testing::test_seed(CdnCipher::Aes256Gcm);
  kuvo_common::runtime::ManualClock clock;
  auto start = prepare_cdn_channel(settings, seed, clock);
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->base_url.substr(0, 23), "https://edge.example/s/");
  // The node takes the id, public key and cipher from the same seed as the channel, so that both
  // sides derive matching record keys.
  node.agree(seed.session_id, seed.ephemeral.public_key, seed.cipher);

  asio::cancellation_signal stop;
  asio::co_spawn(io, std::move(start->pump), asio::bind_cancellation_slot(stop.slot(), asio::detached));
  // poll() runs what is ready without waiting, and leaves the context stopped when it runs out of
  // work; without restart() the next poll() would do nothing. The fixed number of rounds keeps a
  // stuck pump from hanging the test.
  const auto settle = [&] {
    for (int i = 0; i < 8; ++i) {
      io.restart();
      io.poll();
    }
  };
  ASSERT_TRUE(start->stream->try_write(testing::as_bytes(std::string(16384, 'u'))).has_value());
  settle();
  auto record = start->uploads.try_recv();
  ASSERT_TRUE(record.has_value());
  const auto opened = node.open(**record);
  ASSERT_TRUE(opened.has_value());
  // All 16384 bytes came in one record, behind its plaintext header.
  EXPECT_EQ(opened->plaintext().size(), kPlaintextHeaderLength + 16384);

  ASSERT_TRUE(start->downloads.try_send(node.data_record(0, 1, "down")).has_value());
  settle();
  std::array<std::uint8_t, 16> buffer{};
  const auto read = start->stream->try_read(buffer);
  // The result has two layers, and both must hold before **read is a byte count.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(**read)), "down");
  // Lets the pump end while `start`, `clock` and `node` still exist; `io` is declared first and so
  // is destroyed after them.
  stop.emit(asio::cancellation_type::terminal);
  settle();
}

// The refusal comes from prepare_cdn_channel itself, before a pump is started or anything is
// dialled.
TEST(CdnChannel, NodeKeyWithoutSecretIsRefused) {
  CdnChannelSettings settings;  // the all-zero key
  kuvo_common::runtime::ManualClock clock;
  const auto start = prepare_cdn_channel(settings, testing::test_seed(CdnCipher::Aes256Gcm), clock);
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(start.error().kind(), kuvo_common::EngineErrorKind::Protocol);
  EXPECT_EQ(start.error().detail(), kTextBadPublicKey);
}

}  // namespace
}  // namespace kuvo_transport::cdn
