#pragma once
// A connection key as the client opens it where it reads a node's address itself (the
// node pings, the support report): a kv1. envelope is opened, anything else passes.
#include <expected>
#include <string>
#include <string_view>

#include "kuvo-common/envelope/envelope.h"

namespace kuvo_client {

// White space around an envelope is dropped before it is opened; a text that is no
// envelope comes back as it is, untrimmed. A damaged envelope is "ключ повреждён".
std::expected<std::string, kuvo_common::EnvelopeCorrupt> open_connection_key(std::string_view text);

}  // namespace kuvo_client
