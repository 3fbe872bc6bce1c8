#pragma once
// The cdn channel's error and log texts, byte for byte as people and tests see them.
#include <string_view>

namespace kuvo_transport::cdn {

inline constexpr std::string_view kLogTarget = "kuvo_transport::cdn::client";

// Records.
inline constexpr std::string_view kTextHmac = "cdn: HMAC: {}";
inline constexpr std::string_view kTextCipherNotMade = "cdn: шифр не создан: {}";
inline constexpr std::string_view kTextSealFailed = "cdn: не зашифровали: {}";
inline constexpr std::string_view kTextBadPublicKey = "cdn: негодный открытый ключ";
inline constexpr std::string_view kTextUnreadable = "cdn: запись не читается";
inline constexpr std::string_view kTextCipherChanged = "cdn: сменился шифр посреди сессии";
inline constexpr std::string_view kTextEpochNotReady = "cdn: эпоха 1 ещё не заведена";
inline constexpr std::string_view kTextUnknownEpoch = "cdn: неизвестная эпоха";
inline constexpr std::string_view kTextBadSignature = "cdn: подпись записи не сошлась";
inline constexpr std::string_view kTextShorterThanHeader = "cdn: запись короче заголовка";
inline constexpr std::string_view kTextDataBeyondRecord = "cdn: длина данных больше записи";
inline constexpr std::string_view kTextTooLong = "cdn: запись длиннее предела";

// Session and pump.
inline constexpr std::string_view kTextNotAcknowledged = "cdn: клиент не подтверждает записи";
inline constexpr std::string_view kTextTooManyOutOfOrder = "cdn: слишком много записей не по порядку";
inline constexpr std::string_view kTextPumpStopped = "cdn: насос остановлен: {}";

}  // namespace kuvo_transport::cdn
