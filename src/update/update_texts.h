#pragma once
// Texts of the update check, download and installer, byte for byte.
#include <string_view>

namespace kuvo_update::texts {

inline constexpr std::string_view kNoVersion = "в манифесте нет версии";
inline constexpr std::string_view kNoFileForSystem = "в манифесте нет файла для этой системы";
inline constexpr std::string_view kBadSignature = "подпись манифеста не сошлась";
inline constexpr std::string_view kNoDigest = "в манифесте нет суммы файла";
inline constexpr std::string_view kCheckFailed = "проверка обновления не удалась: {}";

}  // namespace kuvo_update::texts
