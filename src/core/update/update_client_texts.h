#pragma once
// The client's texts of the update download and install, byte for byte.
#include <string_view>

namespace kuvo_client::update_texts {

inline constexpr std::string_view kCutShort = "загрузка оборвалась: {} из {} байт";
inline constexpr std::string_view kEmptyFile = "сервер отдал пустой файл";
inline constexpr std::string_view kDigestMismatch = "сумма файла не совпала с манифестом: {}";
inline constexpr std::string_view kNothingNewer = "на сайте нет версии новее этой";
inline constexpr std::string_view kInstallFailed = "обновление не установилось: {}";
inline constexpr std::string_view kDefaultFileName = "kuvo-update";

}  // namespace kuvo_client::update_texts
