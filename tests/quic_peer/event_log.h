#pragma once
// Where a node's events go: one JSON object per line, given to a sink the test or the
// program chose (a vector, a file, nothing).
#include <functional>
#include <string>

namespace quic_peer {

using EventSink = std::function<void(const std::string& json_line)>;

}  // namespace quic_peer
