#pragma once
// The node's answer at the head of a hysteria2 TCP stream, read as it arrives in any
// pieces: status byte, message, padding; everything after the padding is flow data.
// A restriction in the message goes to the process-wide state: at once for a refusal,
// once the padding is over for an accepted reply (so the stream that carries it works).
// Nothing here waits.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "kuvo-common/io_error.h"
#include "kuvo-common/restriction.h"

namespace kuvo_transport::hysteria2 {

inline constexpr std::uint64_t kMaxReplyMessage = 2048;
inline constexpr std::uint64_t kMaxReplyPadding = 4096;
inline constexpr std::string_view kRestrictedPrefix = "restricted:";

enum class ReplyState : std::uint8_t {
  Status,
  MessageLength,
  Message,
  PaddingLength,
  Padding,
  Relay,
  Failed
};

class TcpReply {
 public:
  // Takes reply bytes from the front of `bytes` and returns how many it took; in Relay
  // the rest is flow data. A bad or refused reply fails and leaves the state Failed.
  std::expected<std::size_t, kuvo_common::IoError> feed(std::span<const std::uint8_t> bytes);
  // The stream ended before the reply did.
  kuvo_common::IoError ended_early();

  ReplyState state() const { return state_; }
  bool accepted() const { return accepted_; }
  kuvo_common::Restriction restriction() const { return restriction_; }

 private:
  // Ends a field whose length is now known; a zero length ends the field at once.
  std::expected<void, kuvo_common::IoError> after_length();
  std::expected<void, kuvo_common::IoError> message_done();
  void padding_done();
  kuvo_common::IoError fail(kuvo_common::IoError error);

  ReplyState state_ = ReplyState::Status;
  std::uint64_t remaining_ = 0;
  std::vector<std::uint8_t> field_;
  bool accepted_ = false;
  kuvo_common::Restriction restriction_ = kuvo_common::kRestrictionNone;
};

// The TCP request: type 0x401, the target as "host:port", then 64 to 511 letters and
// digits of padding, in one buffer of its final size.
std::vector<std::uint8_t> tcp_request(std::string_view address);

}  // namespace kuvo_transport::hysteria2
