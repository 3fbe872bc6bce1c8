#pragma once
// The HTTP/2 client settings a browser sends, used for the naive node and the CDN edge
// alike so that both connections look like one.
#include <cstdint>

namespace kuvo_transport {

struct H2Settings {
  std::uint32_t header_table_size = 65536;
  std::uint32_t enable_push = 0;
  std::uint32_t initial_window_size = 6291456;
  std::uint32_t max_header_list_size = 262144;
  std::int32_t connection_window = 15728640;
  std::uint64_t max_send_buffer = 409600;  // per stream
  std::uint32_t max_local_error_resets = 1024;
};

inline constexpr H2Settings edge_h2_settings{};

}  // namespace kuvo_transport
