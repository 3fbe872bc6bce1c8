#pragma once
// What the node's 200 replies tell the whole client: the padding type it speaks and how
// long connections are to live. Each value is replaced by a plain atomic store.
#include <atomic>
#include <cstdint>
#include <string_view>

namespace kuvo_transport::naive {

struct NodeHints {
  std::atomic<bool> padding_type2{false};
  // Minimum lifetime in seconds in the high 32 bits, maximum in the low ones; 0 = none.
  std::atomic<std::uint64_t> rotation_window{0};
};

// The rotation window of a "rotate" value "A-B" (seconds; A at least 60, B at least A,
// both at most 2^32 − 1); 0 for a value that is not of that form.
std::uint64_t parse_rotate(std::string_view value);

// Every byte a tab or in 32..126.
bool is_visible_ascii(std::string_view value);

}  // namespace kuvo_transport::naive
