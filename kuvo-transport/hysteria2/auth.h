#pragma once
// The hysteria2 authentication: one HTTP/3 request on a fresh QUIC connection. The
// client announces an empty SETTINGS and no dynamic table, posts its password, and reads
// the reply's headers; 233 lets the connection in. All four HTTP/3 streams are finished
// afterwards: the connection keeps no HTTP/3 state.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "kuvo-common/engine_error.h"
#include "kuvo-transport/hysteria2/qpack.h"
#include "kuvo-transport/hysteria2/quic_link.h"

namespace kuvo_transport::hysteria2 {

// The longest frame the reply may carry, HEADERS or skipped.
inline constexpr std::uint64_t kMaxReplyFrame = 65536;
inline constexpr std::size_t kAuthPaddingLow = 256;
inline constexpr std::size_t kAuthPaddingHigh = 2048;
inline constexpr std::string_view kAuthAccepted = "233";

struct AuthRequest {
  std::string password;
  std::uint64_t receive_rate = 0;  // bytes per second; 0 when unknown
};

// The request's fields in their order, with `padding` as "hysteria-padding".
HeaderList auth_fields(const AuthRequest& request, std::string padding);

// Runs the exchange; true when the node carries UDP. A refusal sets restriction 9.
asio::awaitable<kuvo_common::EngineResult<bool>> authenticate(std::shared_ptr<QuicLink> link,
                                                              AuthRequest request);

// What the reply's headers say: the UDP flag, or the refusal (restriction 9 set).
kuvo_common::EngineResult<bool> judge_reply(const HeaderList& reply);

}  // namespace kuvo_transport::hysteria2
