// The in-memory pipe: bounded buffers, waiting reads and writes, the clean end and the
// reset of an end dropped without one.
#include "kuvo-transport/cdn/byte_pipe.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <string>
#include <vector>

namespace kuvo_transport::cdn {
namespace {

using kuvo_common::IoErrorKind;

// A view, not a copy: the string must outlive the span. A temporary made from a literal lasts
// until the end of the full expression, which is enough for a try_write call.
std::span<const std::uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(CdnBytePipe, BuffersUpToItsCapacityEachWay) {
  auto [a, b] = make_byte_pipe();
  const std::string big(kPipeCapacity + 100, 'x');
  auto written = a->try_write(bytes(big));
  // Two layers are checked: an empty optional means the call would have to wait, and the result
  // inside it holds the byte count or an error.
  ASSERT_TRUE(written && *written);
  EXPECT_EQ(**written, kPipeCapacity);
  EXPECT_FALSE(a->try_write(bytes("more")).has_value()) << "full: the write would wait";
  // The other direction has its own room.
  ASSERT_TRUE(b->try_write(bytes("back")).has_value());

  std::vector<std::uint8_t> buffer(kPipeCapacity * 2);
  auto read = b->try_read(buffer);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, kPipeCapacity);
  EXPECT_FALSE(b->try_read(buffer).has_value()) << "empty: the read would wait";
  read = a->try_read(buffer);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 4), "back");
}

// Compares the two ways an end can stop sending: close_sending lets the peer read the rest and
// then a zero-length end, while destroying the end gives the peer an error after the rest.
TEST(CdnBytePipe, ShutdownEndsOneDirectionDropResets) {
  auto [a, b] = make_byte_pipe();
  ASSERT_TRUE(a->try_write(bytes("tail")).has_value());
  a->close_sending();
  std::array<std::uint8_t, 16> buffer{};
  EXPECT_EQ(**b->try_read(buffer), 4u);
  EXPECT_EQ(**b->try_read(buffer), 0u) << "the end, after the bytes";
  EXPECT_EQ(a->try_write(bytes("late"))->error().kind(), IoErrorKind::BrokenPipe);
  // Half-closed: the other way still works.
  ASSERT_TRUE(b->try_write(bytes("reply")).has_value());
  EXPECT_EQ(**a->try_read(buffer), 5u);

  ASSERT_TRUE(b->try_write(bytes("last")).has_value());
  b.reset();  // dropped without its own shutdown
  // Bytes written before the drop still arrive; the reset shows up on the read after them.
  EXPECT_EQ(**a->try_read(buffer), 4u);
  const auto reset = a->try_read(buffer);
  ASSERT_TRUE(reset.has_value());
  ASSERT_FALSE(reset->has_value());
  EXPECT_EQ(reset->error().kind(), IoErrorKind::ConnectionReset);
}

// The pipe holds 8 bytes and the text is 20, so the writer needs at least three writes and has to
// wait for the reader in between.
TEST(CdnBytePipe, WaitingReadAndWriteWakeUp) {
  asio::io_context io{1};
  auto [a, b] = make_byte_pipe(8);
  std::string got;
  std::size_t wrote = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::array<std::uint8_t, 32> buffer{};
        while (true) {
          auto n = co_await b->read_some(buffer);
          // Zero is the clean end, which comes from the writer's shutdown below.
          if (!n || *n == 0) co_return;
          got.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
        }
      },
      asio::detached);
  const std::string text = "twenty bytes of text";
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::span<const std::uint8_t> rest = bytes(text);
        while (!rest.empty()) {
          auto n = co_await a->write_some(rest);
          if (!n) co_return;
          wrote += *n;
          // A write may take just part of the span, so the loop goes on from the first byte not
          // taken.
          rest = rest.subspan(*n);
        }
        co_await a->shutdown();
      },
      asio::detached);
  // Runs both coroutines on this thread until no work is left, so the results can be read
  // afterwards without a lock.
  io.run();
  EXPECT_EQ(wrote, text.size());
  EXPECT_EQ(got, text);
}

}  // namespace
}  // namespace kuvo_transport::cdn
