#pragma once
// The seven QUIC versions the provider accepts: v1 and drafts 29 to 34. The version
// index picks the initial salt and the Retry key; drafts also use the legacy code point
// of the transport-parameters extension.
#include <cstdint>
#include <optional>

namespace kuvo_quic {

inline constexpr std::uint32_t kQuicV1 = 0x00000001;
inline constexpr std::uint32_t kQuicDraft29 = 0xff00001d;
inline constexpr std::uint32_t kQuicDraft34 = 0xff000022;
inline constexpr int kVersionIndexV1 = 6;

struct VersionInfo {
  int index;  // 0..5 drafts 29..34, 6 v1
  bool legacy_codepoint;
};

constexpr std::optional<VersionInfo> version_info(std::uint32_t version) {
  if (version == kQuicV1) return VersionInfo{kVersionIndexV1, false};
  if (version >= kQuicDraft29 && version <= kQuicDraft34) {
    return VersionInfo{static_cast<int>(version - kQuicDraft29), true};
  }
  return std::nullopt;
}

// Drafts 33 and 34 already use the v1 salt and Retry key; drafts 29 to 32 use draft 29's.
constexpr bool uses_v1_constants(int version_index) { return version_index > 3; }

enum class Side : std::uint8_t { Client, Server };

}  // namespace kuvo_quic
