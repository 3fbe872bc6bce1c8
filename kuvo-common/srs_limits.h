#pragma once
// The size limits of rule-set files, shared by the engine's reader and the service that
// downloads them: a file the service keeps must be one the engine will read.
#include <cstddef>

namespace kuvo_common {

inline constexpr std::size_t kSrsMaxBody = 8388608;             // 8 MiB of body
inline constexpr std::size_t kSrsMaxRawFile = kSrsMaxBody + 4;  // plus the header

}  // namespace kuvo_common
