#pragma once
// The nghttp2 callbacks: what the session reports while it reads and sends, written into
// the connection's state (the session calls them under the core's lock).
#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>

#include "kuvo-transport/h2/h2_state.h"

namespace kuvo_transport::h2_detail {

// A client session with the callbacks below; the settings and the connection window
// are queued to leave with its first write.
nghttp2_session* new_session(Core& core);

// The body of a stream's request: the bytes its writer queued, deferred while none are.
ssize_t read_body(nghttp2_session* session, std::int32_t id, std::uint8_t* buf, std::size_t length,
                  std::uint32_t* flags, nghttp2_data_source* source, void* user_data);

}  // namespace kuvo_transport::h2_detail
