/*
 * Keeps the Russian error wording of the TLS client in one place. Each {} is a slot for a value
 * put in when the message is built, so changing the number or order of slots in a text also means
 * changing the arguments given to it.
 */
#pragma once
// The TLS client's error texts, each with its "TLS: " or "reality: " prefix.
#include <string_view>

namespace kuvo_tls::texts {

inline constexpr std::string_view kContext = "TLS: контекст не создан: {}";
inline constexpr std::string_view kFingerprint = "TLS: отпечаток не применился: {}";
inline constexpr std::string_view kRootStore = "TLS: хранилище корней: {}";
inline constexpr std::string_view kNoRoots = "TLS: встроенный набор корней пуст";
inline constexpr std::string_view kConnection = "TLS: объект не создан: {}";
inline constexpr std::string_view kSni = "TLS: SNI не принят: {}";
inline constexpr std::string_view kVerifyName = "TLS: имя для проверки: {}";
inline constexpr std::string_view kHandshake = "TLS: рукопожатие не состоялось: {}";
// Has no prefix of its own: the first slot takes the error text being extended, which brings its
// prefix along, and the second takes the time the system clock shows.
inline constexpr std::string_view kClockHint = "{} — почти наверняка сбиты часы системы (сейчас по ним {})";
// A bare detail without prefix or slot, so it needs a prefixed text around it.
inline constexpr std::string_view kNulInName = "в имени нулевой байт";

inline constexpr std::string_view kRealityRandom = "reality: генератор случайных: {}";
inline constexpr std::string_view kRealityHmac = "reality: HMAC: {}";
inline constexpr std::string_view kRealityCipher = "reality: шифр не создан: {}";
inline constexpr std::string_view kRealitySeal = "reality: не зашифровалось: {}";
inline constexpr std::string_view kRealityNoCertificate = "reality: нода не прислала сертификат";
inline constexpr std::string_view kRealityPublicKey = "reality: открытый ключ: {}";
inline constexpr std::string_view kRealityPublicKeyDer = "reality: открытый ключ в DER: {}";
// Names both possible causes, a wrong key and a wrong clock.
inline constexpr std::string_view kRealityWrongPin =
    "reality: отпечаток ноды не тот — ответил не она, а сайт, под который она маскируется (не тот ключ или "
    "сбиты часы)";
// Our own check of the first flight before it leaves: the session id must be sealed.
inline constexpr std::string_view kRealityFirstFlight =
    "reality: идентификатор сессии не запечатан — первый пакет не отправлен";

}  // namespace kuvo_tls::texts
