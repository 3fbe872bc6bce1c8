#pragma once
// A naive stream's bytes through its padding codecs: the writer's frames out to the
// stream's send side, the receive side's bytes through the reader to the caller.
#include <cstddef>
#include <cstdint>
#include <span>

#include "kuvo-transport/h2/poll.h"
#include "kuvo-transport/naive/padding.h"

namespace kuvo_transport::naive {

// Takes up to one frame's payload of `bytes`; after "not ready" the caller offers the
// same bytes again, and the pending frame is finished first (its payload is the answer).
Poll<std::size_t> write_padded(PaddedWriter& writer, PollWrite& out, std::span<const std::uint8_t> bytes,
                               const Waker& waker);
// Finishes a frame left half-sent; ready at once when none is pending.
Poll<void> flush_padded(PaddedWriter& writer, PollWrite& out, const Waker& waker);
// Payload bytes at the start of `buffer`; 0 with a non-empty buffer = end of stream.
Poll<std::size_t> read_padded(PaddedReader& reader, PollRead& in, std::span<std::uint8_t> buffer,
                              const Waker& waker);

}  // namespace kuvo_transport::naive
