#pragma once
// The log target of the naive client: its set-up, pool, keeper and connection drivers
// all write under this one name.
#include <string_view>

namespace kuvo_transport::naive {

inline constexpr std::string_view kLogTarget = "kuvo_transport::naive::client";

}  // namespace kuvo_transport::naive
