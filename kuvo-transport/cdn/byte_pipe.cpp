/*
 * Joins two stream ends in memory through a shared core holding one byte queue per direction. Each
 * end writes to its own direction and reads from the other, under one mutex. The try_ calls do the
 * work and set off the notifications; the awaiting calls repeat them until they give a result.
 * Closing or dropping an end leaves flags that the other end meets on its next call.
 */
#include "kuvo-transport/cdn/byte_pipe.h"

#include <array>
#include <mutex>

#include "kuvo-common/runtime/notify.h"
#include "kuvo-transport/cdn/byte_queue.h"

namespace kuvo_transport::cdn {

using kuvo_common::IoError;
using kuvo_common::IoErrorKind;

namespace {

// The bytes one end sends to the other.
struct Direction {
  ByteQueue bytes;
  bool sender_done = false;  // shutdown(): the reader sees the end after the bytes
  bool sender_gone = false;  // dropped without shutdown(): the reader sees a reset
  bool reader_gone = false;
  kuvo_common::runtime::Notify readable;
  kuvo_common::runtime::Notify writable;
};

}  // namespace

struct PipeEnd::Core {
  explicit Core(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::size_t capacity;
  std::array<Direction, 2> directions;  // [i]: what end i sends
};

PipeEnd::PipeEnd(std::shared_ptr<Core> core, int side) : core_(std::move(core)), side_(side) {}

PipeEnd::~PipeEnd() {
  std::lock_guard lock(core_->mutex);
  Direction& out = core_->directions[side_];
  // After shutdown() the drop must not look like a reset, so the flag is set only when the sending
  // side was still open. Bytes already sent stay queued for the peer.
  if (!out.sender_done) out.sender_gone = true;
  out.readable.notify_one();
  Direction& in = core_->directions[1 - side_];
  in.reader_gone = true;
  // Nobody will read these bytes any more. The wake-up lets a writer waiting for room run again
  // and fail with BrokenPipe.
  in.bytes.clear();
  in.writable.notify_one();
}

std::optional<std::expected<std::size_t, IoError>> PipeEnd::try_read(std::span<std::uint8_t> buffer) {
  std::lock_guard lock(core_->mutex);
  Direction& in = core_->directions[1 - side_];
  if (buffer.empty()) return std::size_t{0};
  // Queued bytes come before the end flags, so the reader gets everything sent before it sees the
  // end or the reset.
  if (!in.bytes.empty()) {
    const std::size_t n = in.bytes.take(buffer);
    in.writable.notify_one();
    return n;
  }
  if (in.sender_done) return std::size_t{0};
  if (in.sender_gone) return std::unexpected(IoError::of_kind(IoErrorKind::ConnectionReset));
  return std::nullopt;
}

std::optional<std::expected<std::size_t, IoError>> PipeEnd::try_write(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(core_->mutex);
  Direction& out = core_->directions[side_];
  // Checked before the empty case, so even an empty write fails on a closed direction, while an
  // empty read returns 0 whatever the state.
  if (out.sender_done || out.reader_gone) return std::unexpected(IoError::of_kind(IoErrorKind::BrokenPipe));
  if (bytes.empty()) return std::size_t{0};
  // The min keeps the unsigned subtraction from wrapping. With a capacity of 65536 and 65000 bytes
  // queued, a write of 1000 takes 536 and the caller must offer the rest again.
  const std::size_t room = core_->capacity - std::min(core_->capacity, out.bytes.size());
  if (room == 0) return std::nullopt;
  const std::size_t n = std::min(room, bytes.size());
  out.bytes.append(bytes.first(n));
  out.readable.notify_one();
  return n;
}

void PipeEnd::close_sending() {
  std::lock_guard lock(core_->mutex);
  Direction& out = core_->directions[side_];
  out.sender_done = true;
  out.readable.notify_one();
}

bool PipeEnd::peer_gone() const {
  std::lock_guard lock(core_->mutex);
  // Stays false when the peer called shutdown() before it was dropped.
  return core_->directions[1 - side_].sender_gone;
}

asio::awaitable<void> PipeEnd::readable() { return core_->directions[1 - side_].readable.notified(); }

asio::awaitable<void> PipeEnd::writable() { return core_->directions[side_].writable.notified(); }

asio::awaitable<std::expected<std::size_t, IoError>> PipeEnd::read_some(std::span<std::uint8_t> buffer) {
  while (true) {
    if (auto done = try_read(buffer)) co_return std::move(*done);
    // A wake-up is only a hint; try_read looks at the state again and decides.
    co_await readable();
  }
}

asio::awaitable<std::expected<std::size_t, IoError>> PipeEnd::write_some(
    std::span<const std::uint8_t> bytes) {
  while (true) {
    if (auto done = try_write(bytes)) co_return std::move(*done);
    co_await writable();
  }
}

asio::awaitable<std::expected<void, IoError>> PipeEnd::shutdown() {
  close_sending();
  co_return std::expected<void, IoError>{};
}

// Both ends share ownership of the core, so either may be destroyed first. With a capacity of 0
// there is never room, and a non-empty write would wait until the direction closes.
std::pair<std::unique_ptr<PipeEnd>, std::unique_ptr<PipeEnd>> make_byte_pipe(std::size_t capacity) {
  auto core = std::make_shared<PipeEnd::Core>(capacity);
  return {std::make_unique<PipeEnd>(core, 0), std::make_unique<PipeEnd>(std::move(core), 1)};
}

}  // namespace kuvo_transport::cdn
