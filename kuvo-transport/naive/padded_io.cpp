/*
 * Moves bytes between a caller and a stream through the padding layer, passing them straight
 * through once framing is over. An empty result means the call would block and must be polled
 * again; a half-sent frame stays in the writer between polls.
 */
#include "kuvo-transport/naive/padded_io.h"

namespace kuvo_transport::naive {

using kuvo_common::IoError;
using kuvo_common::IoErrorKind;

namespace {

// Sends what is left of the current frame; its payload length once all of it is out.
Poll<std::size_t> send_pending(PaddedWriter& writer, PollWrite& out, const Waker& waker) {
  for (;;) {
    auto taken = out.poll_write(writer.pending(), waker);
    if (!taken) return std::nullopt;
    if (!*taken) return std::unexpected(taken->error());
    // Without this error, a sink that takes nothing would keep the loop spinning.
    if (**taken == 0) return std::unexpected(IoError::of_kind(IoErrorKind::WriteZero));
    if (auto payload = writer.sent(**taken)) return *payload;
  }
}

}  // namespace

Poll<std::size_t> write_padded(PaddedWriter& writer, PollWrite& out, std::span<const std::uint8_t> bytes,
                               const Waker& waker) {
  if (!writer.framing()) return out.poll_write(bytes, waker);
  // A frame is built only when none is pending, so a repeated poll goes on with the old frame and
  // does not frame the caller's bytes twice.
  if (writer.pending().empty()) writer.frame(bytes);
  return send_pending(writer, out, waker);
}

Poll<void> flush_padded(PaddedWriter& writer, PollWrite& out, const Waker& waker) {
  if (writer.pending().empty()) return std::expected<void, IoError>{};
  auto sent = send_pending(writer, out, waker);
  if (!sent) return std::nullopt;
  if (!*sent) return std::unexpected(sent->error());
  return std::expected<void, IoError>{};
}

Poll<std::size_t> read_padded(PaddedReader& reader, PollRead& in, std::span<std::uint8_t> buffer,
                              const Waker& waker) {
  if (!reader.framing()) return in.poll_read(buffer, waker);
  // Answered before polling, because a read of 0 bytes below is taken as the end of the stream.
  if (buffer.empty()) return std::size_t{0};
  for (;;) {
    auto got = in.poll_read(buffer, waker);
    if (!got || !*got) return got;
    if (**got == 0) {
      if (!reader.may_end()) return std::unexpected(IoError::of_kind(IoErrorKind::UnexpectedEof));
      reader.ended();
      return std::size_t{0};
    }
    // Input holding only framing or padding decodes to 0 bytes, so the loop reads on; returning 0
    // would look like the end.
    if (const std::size_t payload = reader.decode(buffer.first(**got)); payload > 0) return payload;
  }
}

}  // namespace kuvo_transport::naive
