#pragma once
// Why a stream operation failed.
#include <cstdint>
#include <string_view>

namespace kuvo_quic {

enum class StreamErrorKind : std::uint8_t {
  Blocked,           // no stream credit yet: wait for MAX_STREAMS
  UnknownStream,     // never opened, or already done
  WrongDirection,    // reading a stream we only send on, or the reverse
  Finished,          // writing after finish or reset
  ResetByPeer,       // the peer reset its half (code)
  StoppedByPeer,     // the peer asked us to stop sending (code)
  ConnectionClosed,  // the connection is closing or gone
};

struct StreamError {
  StreamErrorKind kind = StreamErrorKind::UnknownStream;
  std::uint64_t code = 0;
  bool operator==(const StreamError&) const = default;
};

}  // namespace kuvo_quic
