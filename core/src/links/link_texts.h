#pragma once
// The texts that reading a share link can fail with, as the user sees them.
#include <string_view>

namespace kuvocore::link_texts {

inline constexpr std::string_view kNoScheme = "некорректная ссылка: нет схемы";
inline constexpr std::string_view kControlChar = "некорректная ссылка: управляющий символ";
inline constexpr std::string_view kUnclosedBracket = "некорректная ссылка: незакрытая скобка в адресе IPv6";
inline constexpr std::string_view kJunkAfterBracket = "некорректная ссылка: мусор после адреса IPv6";
inline constexpr std::string_view kBadPort = "некорректная ссылка: неверный порт «{}»";
inline constexpr std::string_view kTruncatedEscape =
    "некорректная ссылка: обрезанная escape-последовательность в «{}»";
inline constexpr std::string_view kBadEscape =
    "некорректная ссылка: неверная escape-последовательность в «{}»";
inline constexpr std::string_view kNotUtf8 = "некорректная ссылка: строка не в UTF-8";
// Shown in place of a user name or password, which are credentials.
inline constexpr std::string_view kMasked = "***";

inline constexpr std::string_view kUnsupportedScheme = "данный тип протокола не поддерживается клиентом";
inline constexpr std::string_view kNaiveQuic = "naive+quic не поддерживается — используйте naive+https";
inline constexpr std::string_view kVlessTransport =
    "транспорт «{}» не поддерживается — нужен tcp (tls/reality)";
inline constexpr std::string_view kCdnIncomplete = "в ссылке есть cdn, но нет cdnp или cdnk";

}  // namespace kuvocore::link_texts
